# Every library comes from a Debian 12 package that scripts/setup installs.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS log log_setup filesystem iostreams regex thread date_time nowide
             coroutine context)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
find_package(tinyxml2 REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

# Boost.Log is built as a shared library in Debian.
add_compile_definitions(BOOST_LOG_DYN_LINK BOOST_ALL_NO_LIB)

# The backup service protocol: protobuf 3.21 and gRPC 1.51 from Debian
# (protobuf-compiler, protobuf-compiler-grpc). The code is generated in the
# build (protocol/CMakeLists.txt).
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
find_program(PROTOC_PROGRAM protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN_PROGRAM grpc_cpp_plugin REQUIRED)

# Partition tables of the simulated machine's disks: libfdisk (util-linux),
# the library behind fdisk and sfdisk.
pkg_check_modules(FDISK REQUIRED IMPORTED_TARGET fdisk)
# File systems at a partition's offset, as the simulated volumes report them.
pkg_check_modules(BLKID REQUIRED IMPORTED_TARGET blkid)
# libsmbclient: the platform layer's network shares.
pkg_check_modules(SMBCLIENT REQUIRED IMPORTED_TARGET smbclient)
# Files inside the NTFS volumes of simulated disk images.
pkg_check_modules(NTFS3G REQUIRED IMPORTED_TARGET libntfs-3g)
# wimlib: the image servicing stand-in. Its pkg-config file names FUSE, which
# the stand-in does not use, so the library and header are found directly.
find_library(WIMLIB_LIBRARY wim REQUIRED)
find_path(WIMLIB_INCLUDE_DIR wimlib.h REQUIRED)
add_library(dxq_wimlib INTERFACE)
target_link_libraries(dxq_wimlib INTERFACE ${WIMLIB_LIBRARY})
target_include_directories(dxq_wimlib SYSTEM INTERFACE ${WIMLIB_INCLUDE_DIR})
