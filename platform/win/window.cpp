// Windows, classes and message queues of the process shell; see window.h. Publishing
// a window to other processes and reaching theirs is window_lookup.cpp's part.
//
// Handles are keys of a process-wide table, never pointers, so a stale handle is met
// with ERROR_INVALID_WINDOW_HANDLE. The table, the classes and the signal watcher
// are never destroyed: worker threads and the watcher may still use them while the
// process ends.
#include "platform/win/window.h"

#include "base/ascii_case.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/win/last_error.h"
#include "platform/win/window_lookup.h"
#include "base/winerror.h"

namespace {

// One thread's message queue.
struct thread_queue {
    // Guards messages, quit and quit_code. post_to, PostQuitMessage and GetMessageW each take it,
    // and cv is notified after each change so that a GetMessageW waiting on this queue checks its
    // predicate again.
    std::mutex m;
    std::condition_variable cv;
    std::deque<MSG> messages;
    // Set by PostQuitMessage and cleared by GetMessageW when it hands out WM_QUIT, so each
    // PostQuitMessage yields one WM_QUIT; quit_code keeps the latest exit code.
    bool quit = false;
    int quit_code = 0;
};

// Shared so that windows can hold weak_ptrs to it: once the thread has exited and no caller still
// holds a copy, lock() yields null and post_to refuses the message.
thread_local std::shared_ptr<thread_queue> t_queue;

// Created on first use, so any thread that posts, waits or creates a window gets a queue without a
// setup call.
std::shared_ptr<thread_queue> current_queue() {
    if (!t_queue) t_queue = std::make_shared<thread_queue>();
    return t_queue;
}

struct window_class {
    WNDPROC proc = nullptr;
};

// One entry of the handle table: a window of this process, or, with remote set, a handle of this
// process for a window another process published, reached through socket_path.
struct window {
    std::u16string class_name;
    std::u16string title;
    bool remote = false;     // stands for a published window of another process
    bool any_title = false;  // remote: found without a title
    // Local windows.
    WNDPROC proc = nullptr;
    DWORD ex_style = 0;
    RECT rect{};
    std::thread::id owner;
    // Weak, so a window does not keep its owner thread's queue alive.
    std::weak_ptr<thread_queue> queue;
    // Set under reg().m when destruction starts; FindWindowW, the signal watcher,
    // SetForegroundWindow and the published title callback then pass the window over, and a nested
    // DestroyWindow returns early.
    bool destroying = false;
    std::unique_ptr<velmora::win::window_publication> publication;  // local, when published
    // Remote.
    std::string socket_path;
};

// Process-wide state behind one mutex: classes keyed by lowercased name, the handle table, the
// next handle value and the foreground window.
struct registry {
    std::mutex m;
    std::unordered_map<std::u16string, window_class> classes;
    std::unordered_map<uintptr_t, std::shared_ptr<window>> windows;
    // Handles start here and step by 2 (0x10010, 0x10012, ...), shared by local and remote
    // entries; while the counter grows no value comes back, so a destroyed handle stays unknown.
    uintptr_t next_handle = 0x10010;
    HWND foreground = nullptr;
};

registry& reg() {
    static auto* r = new registry;
    return *r;
}

// Class names compare without regard to (ASCII) case, as Windows compares them.
std::u16string class_key(LPCWSTR name) { return velmora::ascii_lower(std::u16string_view(name)); }

HWND to_hwnd(uintptr_t v) { return reinterpret_cast<HWND>(v); }

// Returns a shared_ptr so the window stays usable after the lock is released, even if another
// thread erases its entry meanwhile; null for an unknown or null handle.
std::shared_ptr<window> find_window(HWND h) {
    std::lock_guard<std::mutex> lock(reg().m);
    auto it = reg().windows.find(reinterpret_cast<uintptr_t>(h));
    return it == reg().windows.end() ? nullptr : it->second;
}

// Milliseconds of the steady clock cut to 32 bits, so the value wraps as a DWORD does.
DWORD tick_count() {
    using namespace std::chrono;
    return static_cast<DWORD>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Pushes under the queue lock and notifies after releasing it; false only when the owner's queue
// is gone, which callers report as an invalid window.
bool post_to(const std::shared_ptr<thread_queue>& q, HWND hwnd, UINT message, WPARAM wparam,
             LPARAM lparam) {
    if (!q) return false;
    {
        std::lock_guard<std::mutex> lock(q->m);
        q->messages.push_back(MSG{hwnd, message, wparam, lparam, tick_count(), POINT{0, 0}});
    }
    q->cv.notify_one();
    return true;
}

// ---- signals: SIGTERM and SIGINT close every window -------------------------------

int g_signal_pipe[2] = {-1, -1};

// The nonblocking write drops the byte when the pipe is full; errno is restored because write may
// change it beneath the interrupted code.
void on_close_signal(int signo) {
    // Only async-signal-safe work here: hand the signal number to the watcher.
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(signo);
    ssize_t ignored = ::write(g_signal_pipe[1], &b, 1);
    (void)ignored;
    errno = saved;
}

// Runs on its own detached thread, where taking locks is allowed; each byte read is one signal.
// Targets are gathered under reg().m and posted after it is released, since post_to takes each
// queue's lock. A read that ends or fails ends the watcher.
void watch_signals() {
    for (;;) {
        unsigned char b = 0;
        ssize_t n = ::read(g_signal_pipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return;
        std::vector<std::pair<HWND, std::shared_ptr<thread_queue>>> targets;
        {
            std::lock_guard<std::mutex> lock(reg().m);
            for (auto& [id, w] : reg().windows)
                if (!w->remote && !w->destroying)
                    targets.emplace_back(to_hwnd(id), w->queue.lock());
        }
        bool posted = false;
        for (auto& [hwnd, q] : targets) posted |= post_to(q, hwnd, WM_CLOSE, 0, 0);
        // posted stays false when no live local window exists or every owner queue is gone.
        // signal() restores the default action before raise(), else raise would only run
        // on_close_signal again and write another byte.
        if (!posted) {
            // Nothing left to close: end as the signal would have without us.
            ::signal(b, SIG_DFL);
            ::raise(b);
        }
    }
}

// Runs once per process; if pipe2 fails no handler is installed and SIGTERM and SIGINT keep their
// previous action. SA_RESTART lets system calls interrupted by the handler resume instead of
// failing with EINTR.
void install_signal_watcher() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
        // A full pipe must never block the signal handler.
        ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
        std::thread(watch_signals).detach();
        struct sigaction sa {};
        sa.sa_handler = on_close_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &sa, nullptr);
        ::sigaction(SIGINT, &sa, nullptr);
    });
}

// Used both by SetForegroundWindow and by a FOREGROUND request served on the publication thread;
// the foreground is recorded under the registry lock, then WM_ACTIVATE is posted to the owner's
// queue.
void bring_forward(HWND hwnd, const std::shared_ptr<window>& w) {
    {
        std::lock_guard<std::mutex> lock(reg().m);
        reg().foreground = hwnd;
    }
    post_to(w->queue.lock(), hwnd, WM_ACTIVATE, WA_ACTIVE, 0);
}

// The title a stand-in for another process's window asks for; null for any title.
const std::u16string* remote_title(const window& w) { return w.any_title ? nullptr : &w.title; }

}  // namespace

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
    if (wc == nullptr || (wc->cbSize != sizeof(WNDCLASSEXW) && wc->cbSize != 48) ||
        wc->lpfnWndProc == nullptr || wc->lpszClassName == nullptr || wc->lpszClassName[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The atom is 0xC000 plus the class count after insertion: the first class gets 0xC001, the
    // second 0xC002.
    std::lock_guard<std::mutex> lock(reg().m);
    auto [it, added] =
        reg().classes.emplace(class_key(wc->lpszClassName), window_class{wc->lpfnWndProc});
    // A name differing only in ASCII case is a duplicate, because the key is lowercased; the first
    // registration keeps its procedure.
    if (!added) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    // Atoms of registered classes lie in 0xC000..0xFFFF.
    return static_cast<ATOM>(0xC000 + reg().classes.size());
}

// The window is built before the class lookup and dropped if the class is unknown; the procedure
// is copied from the class under the lock.
HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     void* param) {
    if (class_name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto w = std::make_shared<window>();
    w->class_name = class_name;
    w->title = window_name ? std::u16string(window_name) : std::u16string();
    w->ex_style = ex_style;
    // Right and bottom come from position plus size: x 10 and width 300 give left 10, right 310.
    w->rect = RECT{x, y, x + width, y + height};
    w->owner = std::this_thread::get_id();
    w->queue = current_queue();
    HWND hwnd;
    {
        std::lock_guard<std::mutex> lock(reg().m);
        auto cls = reg().classes.find(class_key(class_name));
        if (cls == reg().classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        w->proc = cls->second.proc;
        uintptr_t id = reg().next_handle;
        reg().next_handle += 2;
        // The window is in the table before WM_NCCREATE, so the procedure can already use its
        // handle with PostMessageW or GetWindowRect.
        reg().windows.emplace(id, w);
        hwnd = to_hwnd(id);
    }
    // Fields in CREATESTRUCTW's declared order: lpCreateParams, hInstance, hMenu, hwndParent, cy,
    // cx, y, x, style, lpszName, lpszClass, dwExStyle.
    CREATESTRUCTW cs{
        param,       instance,   menu,    parent, height, width, y, x, static_cast<LONG>(style),
        window_name, class_name, ex_style};
    // Refused at WM_NCCREATE, the entry is erased without WM_DESTROY; refused at WM_CREATE, it
    // goes through DestroyWindow, so the procedure still gets WM_DESTROY and WM_NCDESTROY.
    if (w->proc(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) == 0) {
        std::lock_guard<std::mutex> lock(reg().m);
        reg().windows.erase(reinterpret_cast<uintptr_t>(hwnd));
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (w->proc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(hwnd);
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // The close signals are ours before the window can be found: a signal sent as soon
    // as the window file appears must close the window, not end the process unclean.
    install_signal_watcher();
    // Published only after WM_CREATE succeeded; a null result (class name not a valid instance
    // name, or socket setup failed) leaves the window local only. The callbacks run on the
    // publication thread and hold w, which DestroyWindow releases by resetting the publication.
    w->publication =
        velmora::win::publish_window(w->class_name, {[w](std::u16string& title) {
                                                         std::lock_guard<std::mutex> lock(reg().m);
                                                         if (w->destroying) return false;
                                                         title = w->title;
                                                         return true;
                                                     },
                                                     [hwnd, w] { bring_forward(hwnd, w); }});
    return hwnd;
}

// Order matters: the publication is withdrawn, then WM_DESTROY and WM_NCDESTROY are sent, and only
// then is the entry erased, so the handle still works inside both messages.
BOOL DestroyWindow(HWND hwnd) {
    auto w = find_window(hwnd);
    if (!w || w->remote) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (w->owner != std::this_thread::get_id()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lock(reg().m);
        if (w->destroying) return TRUE;  // destroyed from its own WM_DESTROY
        w->destroying = true;
    }
    // Resetting joins the serving thread, whose callbacks take reg().m, so the lock must not be
    // held here.
    w->publication.reset();
    w->proc(hwnd, WM_DESTROY, 0, 0);
    w->proc(hwnd, WM_NCDESTROY, 0, 0);
    std::lock_guard<std::mutex> lock(reg().m);
    // Cleared so GetForegroundWindow does not keep returning the destroyed handle.
    reg().windows.erase(reinterpret_cast<uintptr_t>(hwnd));
    if (reg().foreground == hwnd) reg().foreground = nullptr;
    return TRUE;
}

// A procedure that forwards WM_CLOSE here, including one posted by the signal watcher, takes the
// normal destroy path.
LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM, LPARAM) {
    switch (message) {
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        case WM_NCCREATE:
            return TRUE;
        default:
            return 0;
    }
}

// A null window posts a thread message to the caller's own queue, creating it if needed; remote
// handles are refused, having no queue in this process.
BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (hwnd == nullptr)
        return post_to(current_queue(), nullptr, message, wparam, lparam) ? TRUE : FALSE;
    auto w = find_window(hwnd);
    if (!w || w->remote || !post_to(w->queue.lock(), hwnd, message, wparam, lparam)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

void PostQuitMessage(int exit_code) {
    auto q = current_queue();
    {
        std::lock_guard<std::mutex> lock(q->m);
        q->quit = true;
        q->quit_code = exit_code;
    }
    q->cv.notify_one();
}

// Queued messages are returned before quit is checked, so everything posted before or after
// PostQuitMessage is drained first; clearing quit makes the next call block again.
BOOL GetMessageW(MSG* message, HWND, UINT, UINT) {
    if (message == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    auto q = current_queue();
    std::unique_lock<std::mutex> lock(q->m);
    q->cv.wait(lock, [&] { return !q->messages.empty() || q->quit; });
    if (!q->messages.empty()) {
        *message = q->messages.front();
        q->messages.pop_front();
        return TRUE;
    }
    // WM_QUIT is handed out once, when nothing else is queued.
    q->quit = false;
    *message =
        MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q->quit_code), 0, tick_count(), POINT{0, 0}};
    return FALSE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

// The window is looked up again, so a message queued before DestroyWindow is dropped with 0 once
// the handle is erased.
LRESULT DispatchMessageW(const MSG* message) {
    if (message == nullptr || message->hwnd == nullptr) return 0;
    auto w = find_window(message->hwnd);
    if (!w || w->remote) return 0;
    return w->proc(message->hwnd, message->message, message->wParam, message->lParam);
}

// Local windows come first, matched by lowercased class and exact title; only when none matches is
// another process asked over its socket.
HWND FindWindowW(LPCWSTR class_name, LPCWSTR window_name) {
    if (class_name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::u16string key = class_key(class_name);
    const std::u16string title = window_name ? std::u16string(window_name) : std::u16string();
    {
        std::lock_guard<std::mutex> lock(reg().m);
        for (auto& [id, w] : reg().windows) {
            if (w->remote || w->destroying || class_key(w->class_name.c_str()) != key) continue;
            if (window_name == nullptr || w->title == title) return to_hwnd(id);
        }
    }
    std::string path;
    auto remote = std::make_shared<window>();
    remote->remote = true;
    remote->class_name = class_name;
    remote->title = title;
    std::u16string published_class(class_name);
    // Fails for class names that are not valid instance names and for paths too long for a socket
    // address; both are reported as not found.
    if (!velmora::win::window_socket_path(published_class, path)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    remote->socket_path = path;
    // The entry is added only after the other process answered FIND with 1.
    if (!velmora::win::ask_published_window(path, velmora::win::window_request::find,
                                            window_name ? &title : nullptr)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(reg().m);
    // One stand-in handle per published window and title.
    for (auto& [id, w] : reg().windows)
        if (w->remote && w->socket_path == path && w->title == title &&
            w->any_title == (window_name == nullptr))
            return to_hwnd(id);
    // any_title tells a null title from an empty one: both leave title empty, yet the first
    // matches any remote title and the second only an empty one.
    remote->any_title = window_name == nullptr;
    uintptr_t id = reg().next_handle;
    reg().next_handle += 2;
    reg().windows.emplace(id, remote);
    return to_hwnd(id);
}

// Remote: TRUE only when the owner answered 1, which it sends after bringing its window forward.
BOOL SetForegroundWindow(HWND hwnd) {
    auto w = find_window(hwnd);
    if (w && !w->remote && !w->destroying) {
        bring_forward(hwnd, w);
        return TRUE;
    }
    if (w && w->remote &&
        velmora::win::ask_published_window(w->socket_path, velmora::win::window_request::foreground,
                                           remote_title(*w)))
        return TRUE;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
}

HWND GetForegroundWindow() {
    std::lock_guard<std::mutex> lock(reg().m);
    return reg().foreground;
}

// Remote entries stay in the table after their owner is gone, so each call asks again and may wait
// out the socket timeout.
BOOL IsWindow(HWND hwnd) {
    auto w = find_window(hwnd);
    if (!w) return FALSE;
    if (!w->remote) return TRUE;
    return velmora::win::ask_published_window(w->socket_path, velmora::win::window_request::find,
                                              remote_title(*w))
               ? TRUE
               : FALSE;
}

BOOL IsWindowVisible(HWND) { return FALSE; }

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
    auto w = find_window(hwnd);
    if (!w || w->remote) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The handle is checked first, so a bad handle reports 1400 even with a null rect.
    if (rect == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *rect = w->rect;
    return TRUE;
}

int GetSystemMetrics(int index) {
    switch (index) {
        case SM_CXSCREEN:
            return 1920;
        case SM_CYSCREEN:
            return 1080;
        default:
            return 0;
    }
}

// The handle is the address of a static int: non-null and the same on every call.
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR cursor_name) {
    static int arrow_tag;
    if (instance == nullptr && cursor_name == MAKEINTRESOURCEW(IDC_ARROW))
        return reinterpret_cast<HCURSOR>(&arrow_tag);
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

namespace velmora::win {

DWORD window_ex_style(HWND hwnd) {
    auto w = find_window(hwnd);
    if (!w || w->remote) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return w->ex_style;
}

}  // namespace velmora::win
