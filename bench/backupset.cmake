# The block decoder against a plain byte-at-a-time decoder and memcpy, and the
# block encoder's speed and sizes: run by hand (bin/backupset_bench), not by ctest.
add_executable(backupset_bench ${CMAKE_CURRENT_LIST_DIR}/backupset_bench.cpp)
target_link_libraries(backupset_bench PRIVATE backupset setwriter plain_decoder benchmark::benchmark)
target_compile_definitions(backupset_bench PRIVATE
  UNSTOW_RDC_DIR="${UNSTOW_TESTDATA_DIR}/rdc")
