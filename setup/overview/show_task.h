#pragma once
// A piece of the show's script that pauses: a coroutine that the engine's timer resumes after
// each pause. Whoever holds the task owns its frame and the frames of the pieces it awaits, so
// destroying it (the window closing, another step starting) ends the script where it waits.
#include <coroutine>
#include <exception>
#include <utility>

namespace tavrel::setup {

class [[nodiscard]] ShowTask {
 public:
  struct promise_type {
    // The piece that awaits this one, resumed when this one ends.
    std::coroutine_handle<> awaiting;
    std::exception_ptr error;

    ShowTask get_return_object() { return ShowTask(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Resume {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> self) noexcept {
          const std::coroutine_handle<> next = self.promise().awaiting;
          return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
      };
      return Resume{};
    }
    void return_void() {}
    void unhandled_exception() { error = std::current_exception(); }
  };

  ShowTask() = default;
  ShowTask(ShowTask&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  ShowTask& operator=(ShowTask&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~ShowTask() { Reset(); }

  // Runs the task up to its first pause (or its end).
  void Start() {
    if (handle_ && !handle_.done()) handle_.resume();
  }
  bool done() const { return !handle_ || handle_.done(); }
  // The error that ended the task, if one did.
  std::exception_ptr error() const { return handle_ ? handle_.promise().error : nullptr; }

  // Awaited from another piece: runs this one and goes on when it ends; its error goes on too.
  bool await_ready() const noexcept { return done(); }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().awaiting = awaiting;
    return handle_;
  }
  void await_resume() const {
    if (handle_ && handle_.promise().error) std::rethrow_exception(handle_.promise().error);
  }

 private:
  explicit ShowTask(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  void Reset() {
    if (handle_) std::exchange(handle_, {}).destroy();
  }

  std::coroutine_handle<promise_type> handle_;
};

}  // namespace tavrel::setup
