// Starting the programs that show dialogs to a person (pinentry, a chooser such as
// zenity): found on PATH or by path, started with an argument vector (no shell),
// their standard input and output on a socket or a pipe, standard error discarded,
// no other descriptor of the caller, and only the session's environment
// (child_environment in environment.h: no setting of ours).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velmora::win {

// The full path of `name` (a path with a slash is taken as it is when executable;
// a bare name is looked up on PATH). False when there is no such program.
bool find_program(const std::string& name, std::string& path);

// A started program talking over a socket (its standard input and output).
class program_channel {
  public:
    program_channel() = default;
    ~program_channel();
    program_channel(const program_channel&) = delete;
    program_channel& operator=(const program_channel&) = delete;

    // Starts `path` with `argv` (argv[0] included). False when it cannot start.
    bool start(const std::string& path, const std::vector<std::string>& argv);
    // Writes all of `data`; false when the peer has gone (no SIGPIPE).
    bool write_all(const std::string& data);
    // Reads one line without its end; waits at most `timeout_ms` (-1: no limit).
    // False on time-out, end of stream, or a line longer than `max_len`.
    bool read_line(std::string& line, int timeout_ms, size_t max_len = 8192);
    // Closes the socket and reaps the program (killing it when it has not ended
    // within a second). Answers its exit status, or -1.
    int finish();

  private:
    int fd_ = -1;
    pid_t pid_ = -1;
    std::string buffer_;
};

// Runs `path` with `argv` and its standard input on /dev/null, collecting standard
// output (at most `max_output` bytes). Answers the exit status, or -1 when it could
// not start or was killed.
int run_program(const std::string& path, const std::vector<std::string>& argv, std::string& output,
                size_t max_output = 1 << 20);

}  // namespace velmora::win
