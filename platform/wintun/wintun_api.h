#pragma once
// The adapter library "wintun.dll" as built for Linux: a layer-3 virtual
// adapter on the kernel TUN device. The node loads the library by path at
// run time and resolves these functions by name, so the names are fixed;
// everything else here (types, text encoding, error reporting) is ours.
//
// Conventions:
//  - Names and texts are UTF-8.
//  - A function that fails returns NULL (or 0) and leaves the reason in
//    errno, which the caller reads on the same thread.
//  - An adapter is a TUN interface in the network namespace of the thread
//    that created or opened it. An adapter created here disappears when it is
//    closed; an adapter that was only opened stays in the system.
//  - One session per adapter. The session's packets are read and written in
//    place: a received packet stays valid until it is released, a send
//    reservation until it is sent.
//  - Where the kernel offers it, the TUN device runs with TCP segmentation
//    and checksum offload. The caller still sees one complete IP packet,
//    at most the interface's MTU, per WintunReceivePacket and hands over one
//    per WintunSendPacket: cutting and joining TCP segments is done here.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(WINTUN_BUILDING_LIBRARY)
#define WINTUN_API __attribute__((visibility("default")))
#else
#define WINTUN_API
#endif

typedef struct WintunAdapterObject* WintunAdapterHandle;
typedef struct WintunSessionObject* WintunSessionHandle;

// An adapter identity in the usual GUID layout. Linux interfaces carry no
// such identity; the requested GUID is accepted and not used.
typedef struct WintunGuid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} WintunGuid;

typedef enum WintunLoggerLevel { WINTUN_LOG_INFO = 0, WINTUN_LOG_WARN = 1, WINTUN_LOG_ERR = 2 } WintunLoggerLevel;

// timestamp: nanoseconds since 1970-01-01 UTC.
typedef void (*WintunLoggerCallback)(WintunLoggerLevel level, uint64_t timestamp, const char* message);

// The smallest and largest session capacities; a capacity is a power of two.
#define WINTUN_MIN_RING_CAPACITY 0x20000u
#define WINTUN_MAX_RING_CAPACITY 0x4000000u
// The largest packet a session reads or writes.
#define WINTUN_MAX_IP_PACKET_SIZE 0xFFFFu

// Creates a new interface called `name` (at most 15 bytes; no '/', ':', '%'
// or white space). Fails with EEXIST when an interface of that name exists.
// `tunnel_type` is accepted and not used.
WINTUN_API WintunAdapterHandle WintunCreateAdapter(const char* name, const char* tunnel_type,
                                                   const WintunGuid* requested_guid);
// Opens the existing TUN interface `name`; ENODEV when there is none.
WINTUN_API WintunAdapterHandle WintunOpenAdapter(const char* name);
// Closes the adapter; an interface that WintunCreateAdapter made is removed.
WINTUN_API void WintunCloseAdapter(WintunAdapterHandle adapter);
// There is no driver to remove on Linux: always succeeds (returns 1).
WINTUN_API int WintunDeleteDriver(void);
// The interface's locally unique identifier: on Linux its interface index.
WINTUN_API void WintunGetAdapterLUID(WintunAdapterHandle adapter, uint64_t* luid);
// The version of this library as (major << 16) | minor; 0 with errno set
// when the kernel offers no TUN device.
WINTUN_API uint32_t WintunGetRunningDriverVersion(void);
// Installs (or with NULL removes) the callback that receives this library's
// own messages.
WINTUN_API void WintunSetLogger(WintunLoggerCallback callback);

// Starts the adapter's session and brings the interface up. `capacity`
// bounds the memory for packets in flight (a power of two between the two
// limits above); EINVAL otherwise, EBUSY when a session is running.
WINTUN_API WintunSessionHandle WintunStartSession(WintunAdapterHandle adapter, uint32_t capacity);
// Ends the session and takes the interface down. Outstanding packets become
// invalid; sent packets that the writer has not written yet are dropped.
// Nothing is written to the interface after it returns.
WINTUN_API void WintunEndSession(WintunSessionHandle session);
// A descriptor to wait on with poll(): readable when a packet may be waiting,
// POLLERR once the interface is gone. Owned by the session.
WINTUN_API int WintunGetReadWaitEvent(WintunSessionHandle session);
// Takes the next packet without blocking: the rest of a TCP segment that the
// kernel handed over in one piece comes first, one packet per call, before
// the device is read again. NULL with EAGAIN when none is waiting, ENOBUFS when every receive buffer is still held, any other errno
// when the interface failed (EBADFD once it has been deleted).
WINTUN_API uint8_t* WintunReceivePacket(WintunSessionHandle session, uint32_t* packet_size);
// Gives a packet from WintunReceivePacket back.
WINTUN_API void WintunReleaseReceivePacket(WintunSessionHandle session, const uint8_t* packet);
// Reserves room for one outgoing packet of `packet_size` bytes (1 to
// WINTUN_MAX_IP_PACKET_SIZE, else EINVAL); ENOBUFS when all room is taken
// (by reservations, and by sent packets still waiting to be written).
WINTUN_API uint8_t* WintunAllocateSendPacket(WintunSessionHandle session, uint32_t packet_size);
// Writes a reserved packet into the interface and frees its room. A packet
// that comes while the send side is idle is written at once; one that comes
// close behind others waits for the library's writer thread, which keeps
// the order and writes consecutive segments of one TCP flow as one. Errors
// of the write are dropped, as for any packet lost on a link.
WINTUN_API void WintunSendPacket(WintunSessionHandle session, const uint8_t* packet);

// Function types, for callers that resolve the functions at run time.
typedef WintunAdapterHandle WintunCreateAdapterFunc(const char*, const char*, const WintunGuid*);
typedef WintunAdapterHandle WintunOpenAdapterFunc(const char*);
typedef void WintunCloseAdapterFunc(WintunAdapterHandle);
typedef int WintunDeleteDriverFunc(void);
typedef void WintunGetAdapterLUIDFunc(WintunAdapterHandle, uint64_t*);
typedef uint32_t WintunGetRunningDriverVersionFunc(void);
typedef void WintunSetLoggerFunc(WintunLoggerCallback);
typedef WintunSessionHandle WintunStartSessionFunc(WintunAdapterHandle, uint32_t);
typedef void WintunEndSessionFunc(WintunSessionHandle);
typedef int WintunGetReadWaitEventFunc(WintunSessionHandle);
typedef uint8_t* WintunReceivePacketFunc(WintunSessionHandle, uint32_t*);
typedef void WintunReleaseReceivePacketFunc(WintunSessionHandle, const uint8_t*);
typedef uint8_t* WintunAllocateSendPacketFunc(WintunSessionHandle, uint32_t);
typedef void WintunSendPacketFunc(WintunSessionHandle, const uint8_t*);

#ifdef __cplusplus
}
#endif
