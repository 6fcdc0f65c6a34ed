/*
 * The cohprobe command has no code of its own: its main is the one exported by libcohprobe.so, so
 * the command and a host that calls the library's main run the very same code.
 */
typedef int cohprobe_command_has_no_code;
