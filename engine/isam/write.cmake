set(ISAM_WRITE_SOURCES
  space.cpp
  records.cpp
  create.cpp
  addindex.cpp
  copy.cpp
  verify.cpp
)
