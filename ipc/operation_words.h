// Tables of the words that name a program's operations on its command line.
#ifndef NK_IPC_OPERATION_WORDS_H
#define NK_IPC_OPERATION_WORDS_H

#include <cstddef>

namespace nk {

struct OperationWord {
  int op;
  const char* word;
};

// The word of op in the table; "unknown" for a value outside it.
template <size_t N>
const char* WordOf(const OperationWord (&table)[N], int op) {
  for (const OperationWord& entry : table) {
    if (entry.op == op) return entry.word;
  }
  return "unknown";
}

}  // namespace nk

#endif
