// Sending with retries (sender.hpp).
#include "stmo/sender.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <thread>

#include "kit/io_error.hpp"
#include "kit/time_util.hpp"
#include "log/logging.hpp"

namespace velmora::stmo {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using steady = std::chrono::steady_clock;

namespace {

// Caps the caller's window, so a requested window of 1 s still gives up after 250 ms of retrying.
constexpr nanoseconds kMaxSendWindow = 250ms;
constexpr nanoseconds kRetrySpacing = 250us;

// These errors mean the socket had no room, or the call was interrupted, so the datagram did not
// go out and another attempt may land; any other error ends the send at once.
bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ENOBUFS || err == ENOMEM; }

}  // namespace

bool StmoSender::send(const char* label, const proto::TxPackets& packet, nanoseconds window, bool version_override) {
    // An encoding failure returns false before any send and leaves consecutive_failures_,
    // last_error_ and send_failures unchanged.
    auto encoded =
        proto::encode_into(packet, version_, version_override, form_, std::span<std::uint8_t>(buffer_));
    if (!encoded.ok()) {
        VLOG_ERROR(kDriverTarget, "STMO encode failed", log::display("packet", label),
                   log::display("error", encoded.error().message()));
        return false;
    }
    const std::size_t len = encoded.value();
    window = std::min(window, kMaxSendWindow);
    const auto start = steady::now();
    std::uint32_t attempts = 1;
    std::string detail;
    // Only the errno path overwrites this, so a send that failed by going out short reports EIO as
    // last_error_.
    int error = EIO;  // a short send's
    while (true) {
        ssize_t n;
        // The test hook makes this attempt fail with the errno stored in shared_, taking the same
        // retry and failure path as a real error.
        if (test_send_fails()) {
            errno = shared_.test_send_errno.load(std::memory_order_relaxed);
            n = -1;
        } else {
            n = ::send(fd_, buffer_.data(), len, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        // Only a send that wrote all `len` bytes counts as sent. send_retries grows once per send
        // that needed retries, not once per extra attempt.
        if (n >= 0 && static_cast<std::size_t>(n) == len) {
            if (telemetry_) telemetry_->on_packet_sent(packet, time_util::host_now());
            if (attempts > 1) {
                shared_.stats.add(shared_.stats.send_retries);
                VLOG_DEBUG(kDriverTarget, "STMO send landed after retry", log::display("packet", label),
                           log::display("attempts", attempts),
                           log::display("elapsed_us", std::chrono::duration_cast<std::chrono::microseconds>(
                                                          steady::now() - start)
                                                          .count()));
            }
            consecutive_failures_ = 0;
            last_error_ = 0;
            return true;
        }
        // A short send is not retried: part of the datagram already went out.
        if (n >= 0) {
            shared_.stats.add(shared_.stats.short_sends);
            VLOG_ERROR(kDriverTarget, "STMO UDP send truncated the packet", log::display("written", n),
                       log::display("expected", len));
            detail = StreamMotionError::from_io(IoError::custom(IoErrorKind::WriteZero, "short UDP send")).message();
            VLOG_ERROR(kDriverTarget, "STMO UDP send error", log::display("packet", label), log::display("error", detail));
            break;
        }
        const int err = errno;
        error = err;
        if (retryable(err)) {
            // The window is checked only after an attempt has failed, so a zero window still makes
            // one attempt. For example, a window of 0 ends the send at the first retryable error.
            if (steady::now() - start >= window) {
                detail = describe(io_error_kind_from_errno(err));
                break;
            }
            // While between_attempts() runs the owner's receive pump, in_retry() is true, so
            // statuses read then are counted apart.
            in_retry_ = true;
            owner_.between_attempts();
            in_retry_ = false;
            // Yields in a loop instead of sleeping, keeping the 250 us spacing close on the cycle
            // path.
            const auto spin_from = steady::now();
            while (steady::now() - spin_from < kRetrySpacing) std::this_thread::yield();
            ++attempts;
            continue;
        }
        detail = StreamMotionError::from_io(IoError::from_errno(err)).message();
        VLOG_ERROR(kDriverTarget, "STMO UDP send error", log::display("packet", label), log::display("error", detail));
        // ECONNREFUSED reports an earlier datagram that met a closed port, so the owner is told
        // before the failure is counted.
        if (err == ECONNREFUSED) owner_.refused();
        break;
    }
    // With the `> 3` test, the fourth failed send in a row sets errored, and every later failure
    // in that run sets it again; a successful send resets the run to 0.
    ++consecutive_failures_;
    last_error_ = error;
    shared_.stats.add(shared_.stats.send_failures);
    const std::uint64_t total = shared_.stats.send_failures.load(std::memory_order_relaxed);
    VLOG_ERROR(kDriverTarget, "STMO send failed", log::display("packet", label), log::display("detail", detail),
               log::display("consecutive", consecutive_failures_), log::display("total", total));
    if (consecutive_failures_ > 3) shared_.errored.store(true, std::memory_order_release);
    return false;
}

// A positive count fails that many attempts, one taken per call. A negative count fails every
// attempt until the worker is asked to stop. Zero fails none.
bool StmoSender::test_send_fails() {
    const std::int32_t failures = shared_.test_send_failures.load(std::memory_order_relaxed);
    if (failures > 0) shared_.test_send_failures.fetch_sub(1, std::memory_order_relaxed);
    return failures > 0 || (failures < 0 && !worker_.should_stop());
}

}  // namespace velmora::stmo
