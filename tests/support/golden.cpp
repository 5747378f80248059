/*
 * Compares a test's text byte for byte with a stored file, or rewrites that file when the
 * environment asks for it. A mismatch or a missing file is a non-fatal failure, so the calling
 * test goes on; Diff supplies the text that explains a mismatch.
 */
#include "tests/support/golden.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/test_host.h"

namespace nk {
namespace testing {
namespace {

std::string Diff(const std::string& goldenPath, const std::string& actual) {
  // mkstemp replaces the X characters in place, so this must be a writable array.
  char name[] = "/tmp/nk-golden-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return "(cannot write a temporary file for the diff)";
  {
    // The inner scope closes the stream, so the text is on disk before diff opens the file.
    std::ofstream out(name, std::ios::binary);
    out << actual;
  }
  // The test may have its own search path (a fixture of stand-in tools).
  std::string command = "/usr/bin/diff -u '" + goldenPath + "' '" + name + "' 2>&1";
  std::string diff;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) diff.append(buffer, got);
    pclose(pipe);
  }
  std::remove(name);
  return diff;
}

}  // namespace

void ExpectGolden(const std::string& name, const std::string& actual) {
  std::string path = std::string(NK_GOLDEN_DIR) + "/" + name;
  const char* update = std::getenv("NK_UPDATE_GOLDEN");
  // Unset, empty or a value starting with 0 means compare; 1 or yes means rewrite.
  if (update != nullptr && *update != '\0' && *update != '0') {
    std::ofstream out(path, std::ios::binary);
    out << actual;
    ASSERT_TRUE(out.good()) << "cannot write " << path;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "golden file " << path
                  << " is missing (run with NK_UPDATE_GOLDEN=1 to create it); output was:\n"
                  << actual;
    return;
  }
  std::ostringstream expected;
  expected << in.rdbuf();
  if (expected.str() != actual) {
    ADD_FAILURE() << "output differs from " << path << ":\n" << Diff(path, actual);
  }
}

std::string FormatRuns(const std::vector<std::vector<std::string>>& runs) {
  std::string text;
  for (const auto& argv : runs) {
    for (size_t i = 0; i < argv.size(); ++i) {
      if (i > 0) text += ' ';
      // The brackets show where arguments begin and end: mount, "a b" and an empty word give
      // "[mount] [a b] []".
      text += '[' + argv[i] + ']';
    }
    text += '\n';
  }
  return text;
}

}  // namespace testing
}  // namespace nk
