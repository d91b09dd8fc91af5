/*
 * libcvphp: the PHP binding of the transaction library. The module
 * "First Module" offers send_stg(), which runs one transaction through
 * libcvssl.so, loaded by name for the length of each call, and the classes
 * of the namespace Cvssl (Client, Credentials, Options, ...), which use the
 * library's second interface, looked up once per thread and kept.
 */

#ifndef PHP_LIBCVPHP_H
#define PHP_LIBCVPHP_H

#include "cvssl/cvssl.h"

extern zend_module_entry firstmod_module_entry;
#define phpext_libcvphp_ptr &firstmod_module_entry

/* The module's version is that of the cvssl it is built with, defined by
 * configure in config.h (--with-cvssl-version, which the CMake build gives
 * from its project version). */
#ifndef PHP_LIBCVPHP_VERSION
#error "PHP_LIBCVPHP_VERSION is undefined: configure with --with-cvssl-version=VERSION"
#endif

#if defined(ZTS) && defined(COMPILE_DL_LIBCVPHP)
ZEND_TSRMLS_CACHE_EXTERN()
#endif

/* The library's name for the dynamic loader's ordinary search. */
#define FIRSTMOD_LIBRARY "libcvssl.so"

/* Failure code of our own for a library that cannot be loaded; the
 * library's codes stay below it. */
#define FIRSTMOD_E_LOAD_FAILED 100

/* The functions of the second interface, looked up in libcvssl.so. */
typedef struct firstmod_api {
	cvssl_options_new_fn options_new;
	cvssl_options_free_fn options_free;
	cvssl_options_set_string_fn options_set_string;
	cvssl_options_set_bytes_fn options_set_bytes;
	cvssl_options_set_long_fn options_set_long;
	cvssl_send_fn send;
	cvssl_reply_body_fn reply_body;
	cvssl_reply_text_fn reply_protocol;
	cvssl_reply_text_fn reply_cipher;
	cvssl_reply_resumed_fn reply_resumed;
	cvssl_reply_seconds_fn reply_seconds;
	cvssl_reply_peer_certificate_fn reply_peer_certificate;
	cvssl_reply_free_fn reply_free;
	cvssl_certificate_describe_fn certificate_describe;
	cvssl_reply_peer_certificate_info_fn reply_peer_certificate_info;
	cvssl_credentials_describe_fn credentials_describe;
	cv_last_failure_fn last_failure;
} firstmod_api;

ZEND_BEGIN_MODULE_GLOBALS(firstmod)
	/* ini settings */
	char *cafile;
	char *capath;
	bool session_resumption;
	/* The second interface of this thread: the library stays open once
	 * found (it is resident anyway, being linked -z nodelete). */
	void *api_lib;
	bool api_loaded;
	firstmod_api api;
	/* The failure of the last send_stg() of this request. */
	bool has_last_failure;
	cvssl_failure last_failure;
ZEND_END_MODULE_GLOBALS(firstmod)

ZEND_EXTERN_MODULE_GLOBALS(firstmod)
#define FIRSTMOD_G(v) ZEND_MODULE_GLOBALS_ACCESSOR(firstmod, v)

/* libcvphp.c */

/* The second interface, loaded on first use in this thread; NULL with the
 * loader's message in err when the library or one of its functions cannot
 * be found. */
const firstmod_api *firstmod_api_get(char *err, size_t err_size);

/* A failure record the extension makes itself: code, phase and message, no
 * alert; the legacy text is the message between the error tags. */
void firstmod_failure_make(cvssl_failure *failure, int code, int phase, const char *message);

/* PHP's default_socket_timeout in milliseconds, negative for no limit. */
int firstmod_timeout_ms(void);

/* A failure record for a library that cannot be loaded. */
void firstmod_load_failure(cvssl_failure *failure, const char *msg);

/* libcvphp_classes.c */

/* Sets up the classes of the namespace Cvssl that the generated code
 * registered. */
void firstmod_classes_startup(
	zend_class_entry *credentials, zend_class_entry *options, zend_class_entry *client,
	zend_class_entry *certificate_info, zend_class_entry *reply, zend_class_entry *failure,
	zend_class_entry *tls_version, zend_class_entry *reply_end, zend_class_entry *phase,
	zend_class_entry *error_code, zend_class_entry *const exceptions[10]);

/* The Failure object that describes failure. */
void firstmod_failure_object(zval *out, const cvssl_failure *failure);

#endif /* PHP_LIBCVPHP_H */
