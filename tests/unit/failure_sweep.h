// The whole-run failure sweep: a program run from its entry point to ExitProcess once to
// count the Windows calls that can fail, then once for each of them failing in turn (with
// each error code that leads elsewhere, and for WriteFile a short write as well). Every run
// is held to the promises of docs/behaviour.md, not to a recording of some earlier output:
// no crash or sanitizer finding (either ends the test), at most one child and nothing
// started after it, both of its handles handed to CloseHandle, an exit status among the
// documented ones, and nothing written but the text that goes with that status.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "stand_in.h"

namespace sweep {

// A program's documented outcomes besides the child's exit code and a quiet -1: each
// status it ends with by itself and the text it writes to standard error then.
struct Ending {
  unsigned status;
  std::string text;
};

struct Program {
  void (*entry)();
  std::vector<Ending> endings;
};

// The exit code of every child the runs start.
const unsigned child_exit_code = 7;

// One representative run: set_up scripts a fresh world (and resets the program's own state);
// without failures it ends with clean_status. Text may go to standard error or to the
// handle standard_error_too (a parent's, from its table).
struct Run {
  std::string what;
  std::function<void()> set_up;
  unsigned clean_status;
  HANDLE standard_error_too = nullptr;
};

// What a run left, besides the world's records.
struct Result {
  unsigned status;
  int failable_calls;
  std::vector<std::string> failable_names;
};

inline Result run_once(const Program &program, const Run &run, int failing, DWORD error,
                       bool short_write) {
  run.set_up();
  stand_in::fail_call(failing);
  stand_in::world().fail_error = error;
  stand_in::world().short_write = short_write;
  unsigned status = stand_in::run_to_exit(program.entry);
  const stand_in::World &world = stand_in::world();
  return {status, world.failable_calls, world.failable_names};
}

// Whether written is text, or, after a failed or short write, text with one run of bytes
// left out.
inline bool is_documented_text(const std::string &written, const std::string &text,
                               bool write_failed) {
  if (written == text)
    return true;
  if (!write_failed || written.size() >= text.size())
    return false;
  size_t prefix = 0;
  while (prefix < written.size() && written[prefix] == text[prefix])
    prefix++;
  size_t suffix = written.size() - prefix;
  return text.compare(text.size() - suffix, suffix, written, prefix, suffix) == 0;
}

// The promises, for one finished run. clean_live_blocks: what the run without failures keeps
// to its end; a failure may leave fewer, or one more when it was a HeapFree.
inline void check_promises(const Program &program, const Run &run, unsigned status,
                           int clean_live_blocks) {
  const stand_in::World &world = stand_in::world();
  const std::string &failed = world.failed;

  // At most one child, and no attempt after it.
  const stand_in::ProcessCall *child = nullptr;
  for (const stand_in::ProcessCall &call : world.process_calls) {
    EXPECT_EQ(child, nullptr) << "CreateProcessA called again after a child was started";
    if (call.process != nullptr)
      child = &call;
  }
  if (child != nullptr) {
    for (HANDLE handle : {child->process, child->thread})
      EXPECT_NE(std::find(world.closed.begin(), world.closed.end(), handle), world.closed.end())
          << "a handle of the child was not closed";
    bool end_unknown = failed == "WaitForSingleObject" || failed == "GetExitCodeProcess";
    EXPECT_EQ(status, end_unknown ? 0xFFFFFFFFu : child_exit_code)
        << "not the child's exit code, or -1 when its end could not be learnt";
  }
  EXPECT_LE(world.closed.size(), child != nullptr ? 2u : 0u) << "a handle closed twice";

  // The text written goes with the status: none with a child's code or -1.
  std::string written;
  for (const auto &[handle, bytes] : world.written) {
    if (bytes.empty())
      continue;
    EXPECT_TRUE(handle == world.std_handles[2] || handle == run.standard_error_too)
        << "written to another handle than standard error";
    EXPECT_TRUE(written.empty()) << "written to two handles";
    written = bytes;
  }
  // Whichever call failed on the way to the text (the handle, its kind, the write) may leave
  // out one of its writes, or part of one.
  bool write_failed = failed == "WriteFile" || failed == "GetStdHandle" || failed == "GetFileType";
  bool documented = false;
  if (child == nullptr)
    for (const Ending &ending : program.endings)
      documented = documented || (status == ending.status &&
                                  is_documented_text(written, ending.text, write_failed));
  if (!documented) {
    EXPECT_TRUE(status == 0xFFFFFFFFu || (child != nullptr && status == child_exit_code))
        << "undocumented exit status " << status;
    EXPECT_EQ(written, "") << "text written with status " << status;
  }

  EXPECT_LE(world.live_blocks, clean_live_blocks + (failed == "HeapFree" ? 1 : 0))
      << "a block more than the run without failures keeps";
}

// The error codes a failing call is swept with: for the calls whose code decides where a
// run goes, one of each kind (not found, refused, anything else); else the usual one (0).
inline std::vector<DWORD> errors_for(const std::string &function) {
  if (function == "GetFileAttributesA" || function == "CreateProcessA")
    return {2, 5, 8};
  return {0};
}

// The clean run, then every failable call of it failing in turn.
inline void sweep_run(const Program &program, const Run &run) {
  SCOPED_TRACE(run.what);
  Result clean = run_once(program, run, 0, 0, false);
  int clean_live_blocks = stand_in::world().live_blocks;
  {
    SCOPED_TRACE("no call failing");
    EXPECT_EQ(clean.status, run.clean_status);
    check_promises(program, run, clean.status, clean_live_blocks);
  }
  for (int n = 1; n <= clean.failable_calls; n++) {
    const std::string &function = clean.failable_names[n - 1];
    for (DWORD error : errors_for(function)) {
      for (bool short_write : {false, true}) {
        if (short_write && function != "WriteFile")
          continue;
        SCOPED_TRACE("failing call " + std::to_string(n) + ", " + function +
                     (error != 0 ? ", error " + std::to_string(error) : "") +
                     (short_write ? ", a short write" : ""));
        Result failing = run_once(program, run, n, error, short_write);
        EXPECT_EQ(stand_in::world().failed, function) << "the runs went apart before call n";
        check_promises(program, run, failing.status, clean_live_blocks);
      }
    }
  }
}

inline void sweep_runs(const Program &program, const std::vector<Run> &runs) {
  for (const Run &run : runs)
    sweep_run(program, run);
}

// The functions that can fail which some run calls, so that a test can hold the runs to
// covering every one the program calls.
inline std::set<std::string> failable_functions(const Program &program,
                                                const std::vector<Run> &runs) {
  std::set<std::string> called;
  for (const Run &run : runs) {
    run_once(program, run, 0, 0, false);
    called.insert(stand_in::world().failable_names.begin(), stand_in::world().failable_names.end());
  }
  return called;
}

} // namespace sweep
