// One agent per logon session: a named mutex "<identifier>-sim" held by the first launch,
// and its hidden window (class "<identifier>-sic", name "<identifier>-siw") that takes the
// hand-over of a later launch as WM_COPYDATA.

#include "platform/single_instance.h"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/windows/wide_text.h"

namespace mvr::platform {
namespace {

class WindowsSingleInstance final : public SingleInstance {
public:
    WindowsSingleInstance(HANDLE mutex, std::wstring class_name) : mutex_(mutex), class_name_(std::move(class_name)) {}

    ~WindowsSingleInstance() override {
        if (window_) DestroyWindow(window_);
        UnregisterClassW(class_name_.c_str(), GetModuleHandleW(nullptr));
        ReleaseMutex(mutex_);
        CloseHandle(mutex_);
    }

    bool create_window(const std::wstring& window_name) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &WindowsSingleInstance::window_procedure;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = class_name_.c_str();
        if (!RegisterClassExW(&wc)) return false;
        // Never shown; a top-level window so that a later launch finds it by class and name.
        window_ = CreateWindowExW(0, class_name_.c_str(), window_name.c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                  nullptr, wc.hInstance, this);
        return window_ != nullptr;
    }

    void listen(std::function<void(Launch)> on_second_launch) override {
        callback_ = std::move(on_second_launch);
        // Launches that arrived while the program was still starting.
        std::vector<Launch> early;
        early.swap(early_);
        for (auto& l : early) callback_(std::move(l));
    }

    // The Windows installer starts the new version itself; nothing asks.
    void mark_working() override {}

private:
    static LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<WindowsSingleInstance*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (message == WM_COPYDATA && self) {
            const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
            if (!data || data->dwData != kHandOverKind) return FALSE;
            if (data->cbData > kHandOverMaxBytes || (data->cbData > 0 && !data->lpData)) return FALSE;
            std::string_view text(static_cast<const char*>(data->lpData), data->cbData);
            self->receive(decode_hand_over(text));
            return TRUE;
        }
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }

    void receive(Launch launch) {
        if (callback_)
            callback_(std::move(launch));
        else
            early_.push_back(std::move(launch));
    }

    HANDLE mutex_;
    std::wstring class_name_;
    HWND window_ = nullptr;
    std::function<void(Launch)> callback_;
    std::vector<Launch> early_;
};

}  // namespace

// The launch does not wait for a first instance that is still creating its window:
// without the window it starts as a full instance.
std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& identifier, const Launch& launch,
                                                        Outcome& outcome, const SingleInstanceOptions& /*options*/) {
    outcome = Outcome::Unguarded;
    const std::wstring mutex_name = win::widen(identifier + "-sim");
    const std::wstring class_name = win::widen(identifier + "-sic");
    const std::wstring window_name = win::widen(identifier + "-siw");

    HANDLE mutex = CreateMutexW(nullptr, TRUE, mutex_name.c_str());
    if (!mutex) return nullptr;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        HWND running = FindWindowW(class_name.c_str(), window_name.c_str());
        if (!running) return nullptr;
        std::string text = encode_hand_over(launch);
        COPYDATASTRUCT data{};
        data.dwData = kHandOverKind;
        data.cbData = static_cast<DWORD>(text.size());
        data.lpData = text.data();
        SendMessageW(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
        outcome = Outcome::HandedOver;
        return nullptr;
    }

    auto guard = std::make_unique<WindowsSingleInstance>(mutex, class_name);
    if (!guard->create_window(window_name)) return nullptr;
    outcome = Outcome::First;
    return guard;
}

// The Windows update hands over to an installer, which waits for no guard.
std::optional<long> SingleInstance::holder(const std::string&, const SingleInstanceOptions&) { return std::nullopt; }

std::optional<bool> SingleInstance::ask_working(const std::string&, long, std::chrono::milliseconds,
                                                const SingleInstanceOptions&) {
    return std::nullopt;
}

}  // namespace mvr::platform
