// What the fuzz targets share: stopping on a broken promise, and cutting text into words.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Stops with a message naming the broken promise; libFuzzer keeps the input.
inline void check(bool holds, const char *promise) {
  if (!holds) {
    std::fprintf(stderr, "broken promise: %s\n", promise);
    std::abort();
  }
}

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The blank-separated words of a text, as a splitter without quotes would find them.
inline std::vector<std::string> words(const char *at) {
  std::vector<std::string> found;
  for (;;) {
    while (is_blank(*at))
      at++;
    if (*at == '\0')
      return found;
    const char *start = at;
    while (*at != '\0' && !is_blank(*at))
      at++;
    found.emplace_back(start, at);
  }
}
