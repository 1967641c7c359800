// Every message the library prints goes through here, so that a caller can
// take the text instead of the process's stdout and stderr (EcatSetMessageSink).
// Without a sink the bytes and the stream are those of the plain printf/puts.
#pragma once

namespace ecatio {

// printf on stdout.
void print_out(const char *format, ...) __attribute__((format(printf, 1, 2)));
// fprintf on stderr.
void print_err(const char *format, ...) __attribute__((format(printf, 1, 2)));
// puts: the text and a newline on stdout.
void put_line(const char *text);

}  // namespace ecatio
