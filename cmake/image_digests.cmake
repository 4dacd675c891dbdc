# Records the SHA-256 digest of each update image as it goes into the programs, in sha256sum's
# format ("<digest>  <name>", one line each, in the order given), so that the updater can check
# its images before it writes any of them. Run at build time:
#   cmake -DIMAGE_DIR=DIR -DNAMES="FWC;BRC;BRC20" -DOUTPUT=FILE -P image_digests.cmake
# An image is exactly 16384 bytes; any other length stops the build. The record is rewritten only
# when a digest changed.
set(image_size 16384)
set(content "")
foreach(name IN LISTS NAMES)
  set(image "${IMAGE_DIR}/${name}")
  if(NOT EXISTS "${image}")
    message(FATAL_ERROR "Update image ${image} is missing")
  endif()
  file(SIZE "${image}" size)
  if(NOT size EQUAL image_size)
    message(FATAL_ERROR "Update image ${image} is ${size} bytes long; an image is exactly "
                        "${image_size} bytes")
  endif()
  file(SHA256 "${image}" digest)
  string(APPEND content "${digest}  ${name}\n")
endforeach()

set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
