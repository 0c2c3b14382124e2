# Every dependency comes from a Debian package (scripts/packages.txt); nothing is fetched.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)

# OpenCV's split Debian packages (videoio, imgproc, imgcodecs) ship no CMake package file;
# the headers and libraries are found directly and gathered in one imported target.
find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
add_library(elmavor_opencv INTERFACE IMPORTED GLOBAL)
add_library(elmavor::opencv ALIAS elmavor_opencv)
target_include_directories(elmavor_opencv INTERFACE ${OPENCV_INCLUDE_DIR})
foreach(module core videoio imgproc imgcodecs)
  find_library(OPENCV_${module}_LIBRARY opencv_${module} REQUIRED)
  target_link_libraries(elmavor_opencv INTERFACE ${OPENCV_${module}_LIBRARY})
endforeach()

if(ELMAVOR_GUI)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Test)
endif()
if(ELMAVOR_TESTS)
  find_package(GTest REQUIRED)
endif()
