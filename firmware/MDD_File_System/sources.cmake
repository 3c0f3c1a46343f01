set(PLOVER_FS_SOURCES MDD_File_System/sdspi.cpp MDD_File_System/fat.cpp MDD_File_System/fsio.cpp)
