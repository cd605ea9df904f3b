// Control signals are taken with signalfd on a thread of ours, never in a raw handler, so the
// handler may log and take locks like any other code.
#include "foundation/service/ServiceControl.h"

#include "foundation/ScopedFd_posix.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

struct ControlSignals::Impl {
    sigset_t signals{};
    sigset_t previousMask{};
    ScopedFd signalFd;
    ScopedFd wakeFd;
    std::thread thread;
};

ControlSignals::ControlSignals(std::function<void(ControlSignal)> handler) : m_impl(std::make_unique<Impl>())
{
    Impl& d = *m_impl;
    sigemptyset(&d.signals);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&d.signals, sig);
    pthread_sigmask(SIG_BLOCK, &d.signals, &d.previousMask);
    d.signalFd.reset(::signalfd(-1, &d.signals, SFD_CLOEXEC));
    d.wakeFd.reset(::eventfd(0, EFD_CLOEXEC));
    if (!d.signalFd || !d.wakeFd) {
        const int err = errno;
        pthread_sigmask(SIG_SETMASK, &d.previousMask, nullptr);
        throw std::system_error(err, std::generic_category(), "control signals");
    }
    d.thread = std::thread([&d, handler = std::move(handler)] {
        pollfd fds[2] = {{d.signalFd.get(), POLLIN, 0}, {d.wakeFd.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents)
                return;
            signalfd_siginfo info{};
            if (::read(d.signalFd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                handler(info.ssi_signo == SIGHUP ? ControlSignal::Reload : ControlSignal::Stop);
        }
    });
}

ControlSignals::~ControlSignals()
{
    Impl& d = *m_impl;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(d.wakeFd.get(), &one, sizeof one);
    d.thread.join();
    // Consume what arrived after the thread stopped: the run is over already.
    pollfd pending{d.signalFd.get(), POLLIN, 0};
    signalfd_siginfo info{};
    while (::poll(&pending, 1, 0) > 0 && ::read(d.signalFd.get(), &info, sizeof info) > 0) {
    }
    d.signalFd.reset();
    d.wakeFd.reset();
    // Signals that arrive from now on get their default action again.
    pthread_sigmask(SIG_SETMASK, &d.previousMask, nullptr);
}
