/* The engine's HTTP/1.1 server interface: the request handle, listener settings and answers. */
#ifndef ENGINE_HTTP_H
#define ENGINE_HTTP_H

#include "fio.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * One request, as the engine hands it to a callback. The objects stay valid until the
 * callback returns, also after the request has been answered.
 */
typedef struct http_s {
  /** The engine's own state of this request; not for callers. */
  struct {
    void *request;
    void *reserved;
  } private_data;
  FIOBJ method;     /**< as the client sent it */
  FIOBJ path;       /**< as received, not decoded, without the query */
  FIOBJ query;      /**< what follows the first "?"; 0 when there is none */
  FIOBJ body;       /**< the request body; 0 when there is none */
  FIOBJ headers;    /**< the request headers: read them with http_request_header */
  uintptr_t status; /**< the status of the next answer; 200 when handed to a callback */
  void *udata;      /**< the listener's udata */
} http_s;

/** A listener's settings. Zero means the default. */
typedef struct http_settings_s {
  void (*on_request)(http_s *h);
  void (*on_upgrade)(http_s *h, char *requested_protocol, size_t len);
  void (*on_response)(http_s *h);
  void (*on_finish)(struct http_settings_s *settings);
  void *udata;
  const char *public_folder;    /**< served before on_request; measured up to its NUL byte */
  size_t public_folder_length;  /**< not used: the folder is measured again */
  size_t max_header_size;       /**< request line plus header names and values; default 32768 */
  size_t max_body_size;         /**< default 52428800 */
  intptr_t max_clients;         /**< default: the open-file limit minus 64 */
  void *tls;                    /**< no TLS is built: a context makes http_listen fail */
  intptr_t reserved1;
  intptr_t reserved2;
  intptr_t reserved3;
  size_t ws_max_msg_size;       /**< default 262144 */
  uint8_t timeout;              /**< idle seconds; default 40 */
  uint8_t ws_timeout;           /**< default 40 */
  uint8_t log;                  /**< 1: one access-log line per answer on standard error */
  uint8_t is_client;
} http_settings_s;

/**
 * Starts listening on `port` (decimal text; "0" means a Unix-domain socket at `address`)
 * at `address` (NULL: all interfaces). Copies the settings and texts. Returns the
 * listening socket's id, or -1 (on_finish is then called before it returns).
 */
intptr_t http_listen(const char *port, const char *address, struct http_settings_s settings);

/** Answers with `length` bytes of `data` as the whole body (copied). 0, or -1 if already answered. */
int http_send_body(http_s *h, void *data, uintptr_t length);

/**
 * Answers with the file named by `prefix` joined with the percent-decoded `encoded`
 * (when given). 0 when an answer went out, -1 when nothing was sent.
 */
int http_sendfile2(http_s *h, const char *prefix, size_t prefix_len, const char *encoded,
                   size_t encoded_len);

/** Ends the request with an empty answer of the current status. */
void http_finish(http_s *h);

/**
 * The first value of the request header `name` (compared without case), valid as long as
 * the request's other texts. `data` is NULL when the request has no such header.
 */
fio_str_info_s http_request_header(http_s *h, const char *name, size_t name_len);

#ifdef __cplusplus
}
#endif

#endif
