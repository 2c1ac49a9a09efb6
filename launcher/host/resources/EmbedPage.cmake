# Writes the C++ source that carries the page's four files in read-only data.
# cmake -DDIST=<page build folder> -DOUT=<source to write> -P EmbedPage.cmake
# The bytes come in through the assembler's .incbin, so even a large script
# bundle costs the compiler nothing.
set(paths build.txt index.html scripts/application.min.js styles/application.min.css)
set(digests "")
set(offsets "")
set(sizes "")
set(includes "")
set(offset 0)
foreach(path IN LISTS paths)
  set(file "${DIST}/${path}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "The page's build has no ${path} in ${DIST}")
  endif()
  file(SIZE "${file}" size)
  string(MD5 digest "${path}")
  string(REGEX REPLACE "(..)" "0x\\1, " bytes "${digest}")
  string(APPEND digests "    {${bytes}},  // ${path}\n")
  string(APPEND offsets "${offset}u, ")
  string(APPEND sizes "${size}u, ")
  string(REPLACE "\\" "\\\\" quoted "${file}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  string(APPEND includes "    \".incbin \\\"${quoted}\\\"\\n\"\n")
  math(EXPR offset "${offset} + ${size}")
endforeach()

set(text "// Made by EmbedPage.cmake from the page's build; not to be edited.
#include \"host/resources/EmbeddedPage.h\"

extern \"C\" const unsigned char quorin_embedded_page[];

__asm__(
    \".pushsection .rodata,\\\"a\\\"\\n\"
    \".balign 16\\n\"
    \".globl quorin_embedded_page\\n\"
    \".hidden quorin_embedded_page\\n\"
    \"quorin_embedded_page:\\n\"
${includes}    \".byte 0\\n\"
    \".popsection\\n\");

const unsigned char kEmbeddedDigests[kEmbeddedFileCount][16] = {
${digests}};
const uint32_t kEmbeddedOffsets[kEmbeddedFileCount] = {${offsets}};
const uint32_t kEmbeddedSizes[kEmbeddedFileCount] = {${sizes}};

const unsigned char* EmbeddedPageData() { return quorin_embedded_page; }
")
# Rewritten only when it changes, so an unchanged page compiles nothing.
file(WRITE "${OUT}.new" "${text}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
