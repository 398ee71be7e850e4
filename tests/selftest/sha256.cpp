/*
 * Computes the SHA-256 digest of a whole file in memory and appends it as hex text. sha256_file
 * reads the file and pads the bytes in place. It feeds each 64-byte block to add_block and then
 * writes the eight state words out through bytes_hex. add_block keeps no state of its own: the
 * running hash lives in the caller's array, so blocks must be fed in file order.
 */
#include "sha256.h"

#include "launch_tool.h"

// SHA-256's round constants, indexed by round number; add_block adds one of them in each of its 64
// rounds.
static const unsigned round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Rotates a 32-bit word right. The shown calls use counts from 2 to 25, so neither shift reaches
// 32 bits.
static unsigned rotate(unsigned x, int n) { return (x >> n) | (x << (32 - n)); }

// Compresses one 64-byte block into state. It expands the block to 64 schedule words, runs 64
// rounds on the working copy v, and adds v back into state. The sums wrap modulo 2^32 through
// unsigned arithmetic.
static void add_block(unsigned state[8], const unsigned char *block) {
  unsigned w[64];
  for (int i = 0; i < 16; i++) {
    const unsigned char *word = block + (size_t)4 * i; // big-endian
    w[i] = (unsigned)word[0] << 24 | (unsigned)word[1] << 16 | (unsigned)word[2] << 8 | word[3];
  }
  // Each later schedule word mixes four earlier ones. For example, w[16] is built from w[0], w[1],
  // w[9] and w[14].
  for (int i = 16; i < 64; i++) {
    unsigned s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
    unsigned s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  unsigned v[8];
  for (int i = 0; i < 8; i++)
    v[i] = state[i];
  for (int i = 0; i < 64; i++) {
    unsigned s1 = rotate(v[4], 6) ^ rotate(v[4], 11) ^ rotate(v[4], 25);
    unsigned choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
    unsigned t1 = v[7] + s1 + choice + round_constants[i] + w[i];
    unsigned s0 = rotate(v[0], 2) ^ rotate(v[0], 13) ^ rotate(v[0], 22);
    unsigned majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    // Moving each working word up one slot renames them for the next round. After the move, only
    // v[4] (old v[3] plus t1) and v[0] (the new word) change.
    for (int k = 7; k > 0; k--)
      v[k] = v[k - 1];
    v[4] += t1;
    v[0] = t1 + s0 + majority;
  }
  for (int i = 0; i < 8; i++)
    state[i] += v[i];
}

bool sha256_file(const char *path, Bytes *text) {
  Bytes data = {};
  if (!read_file(path, &data))
    return false;
  unsigned state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // The length is taken before padding grows data.size. The cast comes before the multiply by 8,
  // so a large size cannot overflow a 32-bit size_t.
  unsigned long long bits = (unsigned long long)data.size * 8;
  // The padding: a one bit, zeros, and the length in bits, to a whole number of blocks.
  bytes_add(&data, "\x80", 1);
  // The string literal's terminating zero is the byte added each time. With 3 bytes of data, the
  // 0x80 makes 4 bytes, 52 zeros reach 56, and the length fills the block to 64. With 56 bytes of
  // data, the 0x80 makes 57 and the zeros run on to 120, so the padded data is 128 bytes.
  while (data.size % 64 != 56)
    bytes_add(&data, "", 1);
  // The bit count is written most significant byte first.
  for (int i = 7; i >= 0; i--) {
    char byte = (char)(bits >> (8 * i));
    bytes_add(&data, &byte, 1);
  }
  // After padding, data.size is a multiple of 64, so every block is whole.
  for (size_t at = 0; at < data.size; at += 64)
    add_block(state, (const unsigned char *)data.data + at);
  // The digest is the eight state words, each written most significant byte first, giving 8 hex
  // digits apiece.
  for (int i = 0; i < 8; i++) {
    unsigned char word[4] = {(unsigned char)(state[i] >> 24), (unsigned char)(state[i] >> 16),
                             (unsigned char)(state[i] >> 8), (unsigned char)state[i]};
    bytes_hex(text, word, 4);
  }
  HeapFree(GetProcessHeap(), 0, data.data);
  return true;
}
