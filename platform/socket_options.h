#pragma once
// Socket options the programs set, by what they are for; each is best
// effort unless it says otherwise (a system without the option keeps its
// default). `fd` is an open socket.
namespace velmora::platform::sockopt {

// Receive and send buffers of `bytes` each: past the system's ceiling where
// we may (a privileged process), else as much as the ceiling allows.
void set_buffers(int fd, int bytes);

// Coalesced UDP receive: one read returns a run of equal-sized datagrams of
// one sender, the segment size given beside it. False where the system has
// none (every datagram is then read alone).
bool enable_udp_coalescing(int fd);

// Several sockets of this process (or others) may bind the same port.
void set_reuse_port(int fd);

// TCP keepalive probes after `idle_s` seconds of quiet, every `interval_s`
// seconds, `count` unanswered ones ending the connection.
void set_tcp_keepalive(int fd, int idle_s, int interval_s, int count);

// Data sent and not acknowledged for `ms` milliseconds ends the connection.
void set_tcp_user_timeout(int fd, unsigned ms);

// At most `bytes` of what was written and not yet sent is taken by the
// system; the writer waits for the rest.
void set_tcp_unsent_limit(int fd, int bytes);

// Closing resets the connection at once, unsent data dropped.
void set_reset_on_close(int fd);

}  // namespace velmora::platform::sockopt
