// A table of constants shared by every instance of a deliverable.
//
// The table is built once, by the first instance that acquires it (the language makes concurrent
// first calls wait for the one that builds it), and kept while the library is loaded. Instances
// count themselves in at open and out at destruction with an atomic count, so opens and closes on
// several host threads never race; a process call only reads through the reference its instance
// took at open, so the audio path neither counts nor waits.
//
// `Table` is a type whose default constructor fills it: struct RateTable { float rate[513]; RateTable(); }.
#pragma once

#include <atomic>
#include <cstdint>

namespace modulekit {

template <class Table>
class SharedTable {
 public:
  // Counts an instance in; builds the table on the first call.
  static const Table& acquire() {
    users_.fetch_add(1, std::memory_order_relaxed);
    return table();
  }
  // Counts an instance out; an instance that never acquired must not release.
  static void release() {
    int32_t n = users_.load(std::memory_order_relaxed);
    while (n > 0 && !users_.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
  }
  // How many instances hold the table now.
  static int32_t users() { return users_.load(std::memory_order_relaxed); }

 private:
  static const Table& table() {
    static const Table instance;
    return instance;
  }
  static inline std::atomic<int32_t> users_{0};
};

}  // namespace modulekit
