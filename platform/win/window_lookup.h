// The cross-process window lookup: how a window of one process is found, and brought
// forward, by another process of the same user (FindWindowW and SetForegroundWindow
// across processes, window.h). A window whose class name is a valid instance name
// (see single_instance.h) is published over a Unix socket in the user's runtime folder
// (`<runtime_dir>/<class>.window`, beside the single-instance lock); a thread of the
// owner process answers the requests of other processes on it. Only peers running as
// the same user are answered, and a request that gets no answer within two seconds
// fails.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace velmora::win {

// The socket path a window of class `class_name` is published at. False when the
// class name is not a valid instance name, the user has no runtime folder, or the
// path does not fit a socket address: such a window is not found from outside.
bool window_socket_path(const std::u16string& class_name, std::string& path);

// What the owner of a published window answers with, called on the publication's
// thread.
struct published_window_owner {
    // The window's title; false once the window is being destroyed.
    std::function<bool(std::u16string& title)> title;
    // Brings the window forward (a FOREGROUND request of another process).
    std::function<void()> bring_forward;
};

// A window published for other processes; destroying it withdraws the socket (only
// when the socket is still this one: a later owner of the name may have replaced it)
// after its thread has stopped.
class window_publication {
  public:
    ~window_publication();
    window_publication(const window_publication&) = delete;
    window_publication& operator=(const window_publication&) = delete;

  private:
    friend std::unique_ptr<window_publication> publish_window(const std::u16string& class_name,
                                                              published_window_owner owner);
    window_publication() = default;
    void serve();
    void answer_request(int fd);

    published_window_owner owner_;
    std::string socket_path_;
    int listen_fd_ = -1;
    int wake_fd_[2] = {-1, -1};
    ino_t socket_inode_ = 0;
    std::thread server_;
};

// Publishes a new window of class `class_name` and starts answering for it. The
// single-instance lock (taken before the window is made) is what keeps two owners
// from one name, so a socket left by an ended process is replaced. Null when the
// window cannot be published (see window_socket_path, or a socket that cannot be
// made): the window is then found only inside its process.
std::unique_ptr<window_publication> publish_window(const std::u16string& class_name,
                                                   published_window_owner owner);

// The requests to a published window: FIND answers whether it is there with the
// title; FOREGROUND also brings it forward.
enum class window_request { find, foreground };

// Sends `request` to the window published at `socket_path`, for the title `title`
// (null: any title). True when the window answered yes; false when it said no, is
// gone, belongs to another user or did not answer within two seconds.
bool ask_published_window(const std::string& socket_path, window_request request,
                          const std::u16string* title);

}  // namespace velmora::win
