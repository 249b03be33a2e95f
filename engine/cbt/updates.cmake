# The update steps of the cbt layer, added to korvo_cbt by engine/cbt/CMakeLists.txt.
set(CBT_UPDATE_SOURCES
  storage.cpp
  insertnode.cpp
  insert.cpp
  delete.cpp
  replace.cpp
)
