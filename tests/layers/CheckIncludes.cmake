# Runs the compiler with one library's include directories on a probe that asks, for a header of
# every folder of src/, whether it can be found: those of the library's own layer and of the layers
# below it must be, every other one must not.
#   -DCXX=<compiler> -DSRC=<src folder> -DWORK=<scratch folder> -DTARGET=<name>
#   -DINCLUDES=<dirs joined by |> -DVISIBLE=<folders joined by |> -DHIDDEN=<folders joined by |>
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" includes "${INCLUDES}")
string(REPLACE "|" ";" visible "${VISIBLE}")
string(REPLACE "|" ";" hidden "${HIDDEN}")

set(probe "")
set(checked 0)
foreach(folder IN LISTS visible hidden)
  file(GLOB headers RELATIVE ${SRC} ${SRC}/${folder}/*.h)
  list(SORT headers)
  if(NOT headers)
    continue()  # a layer without headers yet has nothing to reach
  endif()
  list(GET headers 0 header)
  if(folder IN_LIST visible)
    string(APPEND probe "#if !__has_include(\"${header}\")\n#error \"${TARGET} cannot reach ${header}, of a layer below it\"\n#endif\n")
  else()
    string(APPEND probe "#if __has_include(\"${header}\")\n#error \"${TARGET} reaches ${header}, of a layer it may not use\"\n#endif\n")
  endif()
  math(EXPR checked "${checked} + 1")
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no headers found under ${SRC}")
endif()

# Quoted includes look beside the including file first: the probe lies in a folder of its own.
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/probe.cpp "${probe}int main() { return 0; }\n")
set(flags "")
foreach(dir IN LISTS includes)
  list(APPEND flags "-I${dir}")
endforeach()
execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only ${flags} ${WORK}/probe.cpp
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${out}")
endif()
message(STATUS "${TARGET}: ${checked} folders reached or not as its layer allows")
