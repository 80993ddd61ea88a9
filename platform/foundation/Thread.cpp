#include "platform/foundation/Thread.h"

namespace quilm {

namespace {
thread_local Thread* currentThread = nullptr;
}

Thread::~Thread() {
    if (thread_.joinable()) {
        cancel();
        thread_.join();
    }
}

void Thread::start() {
    thread_ = std::thread([this] {
        currentThread = this;
        main();
        finished_ = true;
    });
}

void Thread::start(std::function<void()> body) {
    body_ = std::move(body);
    start();
}

void Thread::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Thread::main() {
    if (body_) {
        body_();
    }
}

Thread* Thread::current() {
    return currentThread;
}

bool Thread::currentIsCancelled() {
    return currentThread && currentThread->isCancelled();
}

Thread::Scope::Scope(Thread& thread) : previous_(currentThread) {
    currentThread = &thread;
}

Thread::Scope::~Scope() {
    currentThread = previous_;
}

} // namespace quilm
