/* Endpoint runtime: the gateway channel.
 *
 * The calls below are what a method's stream uses to receive a
 * distribution's blocks and to upload results. They dispatch to the one
 * installed channel: an implementation installed with uko_channel_install
 * (tests install an in-process one), or else the socket channel chosen by
 * the UKO_GATEWAY setting. With neither, every call fails with a negative
 * result (NULL for ecp_get_ipc_handle) and one log line (polls in a row
 * that find no channel log only the first).
 *
 * Ownership: a block placed by ep_fanout_recv or ep_fanout_poll is a new
 * mg_malloc allocation that the caller owns and frees with mg_free; its
 * first octet is the tag (UKO_BLOCK_TAG_*). On a failure (a
 * negative or zero result) the block pointer is set to NULL: the runtime
 * frees a block an implementation left there. The table of contents octets
 * passed to ep_fanout_recv stay the caller's. Records passed to the upload
 * calls stay the caller's.
 *
 * NULL rules: a NULL block address or record gives -1. A NULL toc sends no
 * table; a toc with a length above 0 and NULL octets gives -1.
 * net_send_protected with a negative length, or with NULL data and
 * a length above 0, gives -1. iom_close(NULL) does nothing.
 *
 * An installed implementation is called only with arguments that pass
 * these rules, and with *block already NULL. A missing function in its
 * table makes that call fail with -1 (ecp_get_ipc_handle: NULL; iom_close:
 * nothing) and a log line.
 *
 * Errors come back as negative results; nothing raises. -1 is a call
 * refused without touching the gateway (an argument, no channel, a missing
 * function, an implementation's failure); the socket channel's failures are
 * UKO_CHANNEL_E*; any other negative result is the gateway's own status.
 * uko_channel_strerror gives each in words.
 *
 * Threads: the channel is one connection per process, shared by every
 * stream of the process; call it from one thread, and read one stream's
 * blocks to its end (its final 0) before another stream or an upload uses
 * the connection, or the connection is given up and a new one made. */
#ifndef UKO_CHANNEL_H
#define UKO_CHANNEL_H

#include <stdint.h>

#include <uko/types.h>
#include <uko/uko_export.h>

UKO_BEGIN_DECLS

/* Block tags: octet 0 of every block the receive channel hands over. A
 * tag other than these is the gateway's own, passed on as it is. */
#define UKO_BLOCK_TAG_DATA 1   /* the data octets follow */
#define UKO_BLOCK_TAG_CANCEL 2 /* the distribution was cancelled */
#define UKO_BLOCK_TAG_PAUSE 3  /* the distribution was paused */

/* Failure results of the socket channel, below -255 so that they never
 * look like the negated tag of a block. */
#define UKO_CHANNEL_ECONNECT (-256)  /* cannot connect, or the handshake failed */
#define UKO_CHANNEL_ECLOSED (-257)   /* the peer closed, or the connection was lost before */
#define UKO_CHANNEL_ETIMEOUT (-258)  /* no octet, or no room to write, for the timeout */
#define UKO_CHANNEL_EFRAME (-259)    /* a frame of an unknown type or with a length its type forbids */
#define UKO_CHANNEL_EPROTOCOL (-260) /* a frame of a type not expected at this point */
#define UKO_CHANNEL_EIO (-261)       /* a system call failed */
#define UKO_CHANNEL_EREFUSED (-262)  /* the gateway refused the request (its fail frame's status) */

/* Message types of the upload. */
#define UKO_MSG_UPLOAD_BEGIN 20 /* endpoint -> gateway: method status record */
#define UKO_MSG_ACK 21          /* gateway -> endpoint: acknowledgement record */
#define UKO_MSG_DATA 11         /* endpoint -> gateway: one block of result data */
#define UKO_MSG_UPLOAD_END 23   /* endpoint -> gateway: no content */

/* The method status record of message 20: 28 octets, all zero here. */
typedef struct uko_methstat {
    int32_t words[7];
} uko_methstat;

/* The acknowledgement record of message 21: `status` is negative for a
 * failure code, else success (in reply to message 20: the block size the
 * gateway wants). In reply to message 20, `word0` is the window: how many
 * blocks the gateway takes before their acknowledgements (0 or 1: one at
 * a time); otherwise it is not used. */
typedef struct uko_ack {
    int32_t word0;
    int32_t status;
} uko_ack;

/* Places the next block in *block and returns its octet count including
 * the tag; 0 at the end of the stream; negative on failure. `toc` (or
 * NULL) goes with the request: the stream passes it on its first receive. */
UKO_API int32_t ep_fanout_recv(void** block, const QRV_Types_OctetList* toc);
/* Non-zero when a control block is waiting, which it places in *block;
 * 0 (and *block NULL) when nothing is waiting; negative (and *block NULL)
 * when the channel failed. Never blocks. */
UKO_API int32_t ep_fanout_poll(void** block);

/* The channel handle for the upload calls, or NULL without a channel. */
UKO_API void* ecp_get_ipc_handle(void);
/* The session identifier the upload messages carry. */
UKO_API int32_t ep_session_id(void);
/* Sends a method status record (message `type`); 0 or a negative status. */
UKO_API int32_t send_methstat(void* handle, int32_t type, const uko_methstat* record);
/* Waits for a message `type` and fills the record. 0 when the reply came
 * (its status may still be the gateway's negative failure code); a
 * negative status when no reply came (the record's status is then set to
 * that value too). */
UKO_API int32_t recv_struct(void* handle, int32_t type, uko_ack* record);
/* Sends one message of `length` octets (`data` may be NULL when `length`
 * is 0); 0 or a negative status. */
UKO_API int32_t net_send_protected(void* handle, const void* data, int32_t length, int32_t type, int32_t session);
/* Releases a channel handle. NULL is ignored. */
UKO_API void iom_close(void* handle);

/* A channel implementation: every function gets `self` first. */
typedef struct uko_channel_ops {
    int32_t (*recv)(void* self, void** block, const QRV_Types_OctetList* toc);
    int32_t (*poll)(void* self, void** block);
    void* (*ipc_handle)(void* self);
    int32_t (*session_id)(void* self);
    int32_t (*send_methstat)(void* self, void* handle, int32_t type, const uko_methstat* record);
    int32_t (*recv_struct)(void* self, void* handle, int32_t type, uko_ack* record);
    int32_t (*send)(void* self, void* handle, const void* data, int32_t length, int32_t type, int32_t session);
    void (*close)(void* self, void* handle);
} uko_channel_ops;

/* The reason for a channel result in words: a static text, never NULL,
 * never to be freed. Every negative result has one (the gateway's own
 * status a general one); 0 and above give "no failure". */
UKO_API const char* uko_channel_strerror(int32_t code);

/* Installs `ops` (copied) with `self`; NULL ops goes back to the channel
 * of the UKO_GATEWAY setting. The installed implementation is used until
 * the next install; it is not freed by the runtime. */
UKO_API void uko_channel_install(const uko_channel_ops* ops, void* self);

UKO_END_DECLS

#endif
