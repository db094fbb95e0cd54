# Writes OUTPUT, a C++ source with the bytes of each PNG of FILES (a list,
# smallest first) as ProgramIconPngs(), so that the windows have their icon
# wherever the program runs from, the build tree included.
#   cmake -DOUTPUT=file.cpp -DFILES="a.png;b.png" -P embed.cmake
set(arrays "")
set(entries "")
set(index 0)
foreach(file IN LISTS FILES)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    "
         bytes "${bytes}")
  get_filename_component(name "${file}" NAME)
  string(APPEND arrays "// ${name}\nconst unsigned char png${index}[] = {\n    ${bytes}\n};\n\n")
  string(APPEND entries "        {png${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}" "// Made by app/icons/embed.cmake from the program's icons; not to be edited.
#include \"ProgramIcons.h\"

namespace {

${arrays}}  // namespace

std::vector<ProgramIconPng> ProgramIconPngs() {
    return {
${entries}    };
}
")
