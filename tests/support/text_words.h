// Small text helpers of the test-side readers and the simulated system.
#ifndef NK_TESTS_SUPPORT_TEXT_WORDS_H
#define NK_TESTS_SUPPORT_TEXT_WORDS_H

#include <sstream>
#include <string>
#include <vector>

namespace nk {
namespace testing {

// text without leading and trailing blanks (blanks: the characters given).
inline std::string TrimBlanks(const std::string& text, const char* blanks = " \t\r\n") {
  size_t start = text.find_first_not_of(blanks);
  if (start == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(blanks);
  return text.substr(start, end - start + 1);
}

// The words of text, split at white space.
inline std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace testing
}  // namespace nk

#endif
