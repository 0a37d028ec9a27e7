/*
 * Starts a pthread with a requested stack size, runs a std::function on it and blocks until the
 * thread ends.
 */
#include "manifest/big_stack.h"

#include <pthread.h>

#include <system_error>

namespace mvr::manifest {

namespace {

void* trampoline(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
}

}  // namespace

void run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr)) throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    // pthread_create is skipped if setting the size failed; joining keeps `body` alive for the
    // whole run of the thread.
    if (rc == 0) rc = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body));
    pthread_attr_destroy(&attr);
    if (rc) throw std::system_error(rc, std::generic_category(), "cannot start the context thread");
    pthread_join(thread, nullptr);
}

}  // namespace mvr::manifest
