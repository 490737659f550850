# Run at every build (cmake -DOUT=<file> -P build_stamp.cmake): writes the source of
# kiv::config::BuildTime with the local date and time of this build and a numeric zone.
execute_process(COMMAND date +%Y-%m-%dT%H:%M:%S%z OUTPUT_VARIABLE now
                OUTPUT_STRIP_TRAILING_WHITESPACE)
file(WRITE ${OUT} "// Written at every build; the stamp is the only thing in this file so that a\n"
                  "// new stamp recompiles nothing else.\n"
                  "#include \"config/program_info.h\"\n\n"
                  "const char* kiv::config::BuildTime() { return \"${now}\"; }\n")
