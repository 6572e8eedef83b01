// What every fuzz target shares: a property check that libFuzzer records as a crash, the
// reading of an input as a few byte strings, and a scratch directory for targets that work on
// files.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// A broken property aborts, so that the input is kept and reported like any crash.
#define FUZZ_CHECK(cond)                                                          \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, \
                   #cond);                                                        \
      std::abort();                                                               \
    }                                                                             \
  } while (0)

namespace tovelin::fuzz {

// The input cut at NUL bytes: seed files stay readable text with NULs between the pieces, and
// a piece itself never holds a NUL.
inline std::vector<std::string> Pieces(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      pieces.emplace_back();
    } else {
      pieces.back() += static_cast<char>(data[i]);
    }
  }
  return pieces;
}

// The pieces from `first` on, joined again with the NULs that separated them.
inline std::string Rest(const std::vector<std::string>& pieces, size_t first) {
  std::string out;
  for (size_t i = first; i < pieces.size(); ++i) {
    if (i > first) out += '\0';
    out += pieces[i];
  }
  return out;
}

// A fresh private directory for the run, removed at exit; on a memory file system when there
// is one, because the code under test syncs every file it writes.
inline std::string ScratchDir(const std::string& name) {
  static std::vector<std::string> made;
  const char* tmpdir = std::getenv("TMPDIR");
  for (const std::string& base : {std::string("/dev/shm"), std::string(tmpdir ? tmpdir : "/tmp")}) {
    std::string pattern = base + "/tovelin-fuzz-" + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) continue;
    if (made.empty()) {
      std::atexit([] {
        for (const std::string& dir : made) std::filesystem::remove_all(dir);
      });
    }
    made.push_back(pattern);
    return pattern;
  }
  std::fprintf(stderr, "no scratch directory\n");
  std::abort();
}

}  // namespace tovelin::fuzz
