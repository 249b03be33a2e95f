# The list formats of the two export programs: the PCBoard list entry and the CbL list encoders.
set(CATALOG_EXPORT_SOURCES pcblist.cpp cbllist.cpp)
