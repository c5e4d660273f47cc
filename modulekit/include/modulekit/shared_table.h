// A table of constants shared by every instance of a deliverable.
//
// The table is built once, by the first instance that acquires it (the language makes concurrent
// first calls wait for the one that builds it, so opens on several host threads never race), and
// kept while the library is loaded. A process call only reads through the reference its instance
// took at open, so the audio path never waits.
//
// `Table` is a type whose default constructor fills it: struct RateTable { float rate[513]; RateTable(); }.
#pragma once

namespace modulekit {

template <class Table>
class SharedTable {
 public:
  // The table; built on the first call.
  static const Table& acquire() {
    static const Table instance;
    return instance;
  }
};

}  // namespace modulekit
