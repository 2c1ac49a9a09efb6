# Fails when a file of one library layer includes a layer above it, or when an
# exported header includes any internal folder. Run as: cmake -DROOT=<library>
# -DLAYERS=core,tasks,... -P CheckLayers.cmake
string(REPLACE "," ";" layers "${LAYERS}")
string(REPLACE ";" "|" alternatives "${layers}")
set(failures 0)

function(check_file file own_index)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"(${alternatives})/")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "\"([a-z]+)/" _ "${line}")
    list(FIND layers "${CMAKE_MATCH_1}" used)
    if(used GREATER own_index)
      file(RELATIVE_PATH rel "${ROOT}" "${file}")
      message(SEND_ERROR "${rel} includes a higher layer: ${line}")
    endif()
  endforeach()
endfunction()

list(LENGTH layers count)
math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
  list(GET layers ${index} layer)
  file(GLOB_RECURSE sources "${ROOT}/${layer}/*.cpp" "${ROOT}/${layer}/*.h")
  foreach(file IN LISTS sources)
    check_file("${file}" ${index})
  endforeach()
endforeach()

# The exported interface stands apart from every internal layer.
file(GLOB exported "${ROOT}/include/*.h")
foreach(file IN LISTS exported)
  check_file("${file}" -1)
endforeach()
