/*
 * libcvphp: the PHP binding of the transaction library. The module
 * "First Module" offers send_stg(), which runs one transaction through the
 * library's first interface, and the classes of the namespace Cvssl (Client,
 * Credentials, Options, ...), which use its second interface. libcvssl.so
 * is loaded at run time, once per thread, and kept.
 *
 * The sources, each calling only into those listed before it (all share
 * the module globals, declared in libcvphp.c):
 *   libcvphp_library.c  loading libcvssl.so, the options that the ini
 *                       settings give, failure records, argument checks;
 *   libcvphp_classes.c  the classes of the namespace Cvssl;
 *   libcvphp.c          the module: ini settings, hooks, class
 *                       registration, send_stg() and Cvssl\last_error().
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

/* The library's name for the dynamic loader's ordinary search; where only
 * the runtime package is installed (no bare name), its SONAME. */
#define FIRSTMOD_LIBRARY "libcvssl.so"
#define FIRSTMOD_LIBRARY_SONAME "libcvssl.so.3"

/* Failure code of our own for a library that cannot be loaded; the
 * library's codes stay below it. */
#define FIRSTMOD_E_LOAD_FAILED 100

/* The default of cvssl.max_contexts: the library's own. */
#define FIRSTMOD_MAX_CONTEXTS_DEFAULT "64"

/* The parts of the library that a caller needs (firstmod_library_get()). */
#define FIRSTMOD_PART_FIRST  (1u << 0)  /* cv_send_timeout(): send_stg() */
#define FIRSTMOD_PART_SECOND (1u << 1)  /* the cvssl_* functions: the classes */

/* The library's functions that the extension calls, looked up in
 * libcvssl.so. Those marked optional may be missing (NULL) in an older
 * library; the others are needed by their part. */
typedef struct firstmod_api {
	/* The first interface. */
	cv_send_timeout_fn send_timeout;
	cv_last_failure_fn last_failure;                 /* optional */
	/* The second interface. */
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
	cvssl_reply_free_fn reply_free;
	cvssl_reply_peer_certificate_info_fn reply_peer_certificate_info;
	cvssl_credentials_describe_fn credentials_describe;
	/* Added in 3.1. */
	cvssl_reply_clean_close_fn reply_clean_close;    /* optional */
	cvssl_version_num_fn version_num;                /* optional */
	cvssl_set_max_contexts_fn set_max_contexts;      /* optional */
	/* Added in 3.2: batches (Client::sendAll()). */
	cvssl_multi_new_fn multi_new;                    /* optional */
	cvssl_multi_free_fn multi_free;                  /* optional */
	cvssl_multi_add_fn multi_add;                    /* optional */
	cvssl_multi_run_fn multi_run;                    /* optional */
	cvssl_multi_result_fn multi_result;              /* optional */
	/* Added in 3.2: what a reply tells beside its bytes. */
	cvssl_reply_timings_fn reply_timings;            /* optional */
	cvssl_reply_text_fn reply_address;               /* optional */
	cvssl_reply_text_fn reply_group;                 /* optional */
	cvssl_reply_peer_chain_count_fn reply_peer_chain_count;             /* optional */
	cvssl_reply_peer_chain_certificate_fn reply_peer_chain_certificate; /* optional */
	cvssl_certificate_describe_fn certificate_describe;                 /* optional */
	cvssl_reply_warning_count_fn reply_warning_count; /* optional; with it, the expiry
	                                                     warnings and the key log */
	cvssl_reply_warning_fn reply_warning;            /* optional */
	/* Added in 3.2: diagnoses (Client::diagnose()). */
	cvssl_diagnose_fn diagnose;                      /* optional */
	cvssl_diagnosis_count_fn diagnosis_count;        /* optional */
	cvssl_diagnosis_finding_fn diagnosis_finding;    /* optional */
	cvssl_diagnosis_ok_fn diagnosis_ok;              /* optional */
	cvssl_diagnosis_free_fn diagnosis_free;          /* optional */
	/* Added in 3.2: revocation (a library without it has no such options). */
	cvssl_reply_ocsp_status_fn reply_ocsp_status;    /* optional */
} firstmod_api;

/* Credentials that Clients of this process (thread, where threaded) have
 * loaded: what phpinfo() lists, and when the logger was last told each
 * warning about them. A few of each; the oldest goes first. */
#define FIRSTMOD_SEEN_CREDENTIALS 8
#define FIRSTMOD_TOLD_WARNINGS 8

typedef struct firstmod_told {
	zend_ulong what;    /* hash of the warning's subject part, 0 for a free slot */
	time_t when;
} firstmod_told;

typedef struct firstmod_seen {
	zend_ulong key;     /* hash of the credentials' paths or texts, 0 for a free slot */
	char source[128];   /* the certificate's file, or "PEM text" */
	char subject[256];  /* "" when they could not be loaded */
	long long not_after;
	time_t described;
	firstmod_told told[FIRSTMOD_TOLD_WARNINGS];
} firstmod_seen;

ZEND_BEGIN_MODULE_GLOBALS(firstmod)
	/* ini settings */
	char *cafile;
	char *capath;
	bool session_resumption;
	zend_long max_contexts;
	zend_long expiry_warning_days;
	char *keylog_file;
	char *crl_file;
	zend_long crl_check;  /* CVSSL_CRL_CHECK_* */
	zend_long ocsp;       /* CVSSL_OCSP_* */
	char *openssl_conf;
	/* libcvssl.so as this thread loaded it: kept once one of its parts is
	 * complete (it stays resident anyway, being linked -z nodelete). */
	void *lib;
	unsigned lib_parts;
	firstmod_api api;
	/* The failure of the last send_stg() of this request, with our own
	 * copy of its partial reply. */
	bool has_last_failure;
	cvssl_failure last_failure;
	zend_string *last_partial;
	firstmod_seen seen[FIRSTMOD_SEEN_CREDENTIALS];
ZEND_END_MODULE_GLOBALS(firstmod)

ZEND_EXTERN_MODULE_GLOBALS(firstmod)
#define FIRSTMOD_G(v) ZEND_MODULE_GLOBALS_ACCESSOR(firstmod, v)

/* The classes of the namespace Cvssl (libcvphp_classes.c), registered at
 * module start-up (libcvphp.c) and only read after. */
extern zend_class_entry *firstmod_ce_credentials;
extern zend_class_entry *firstmod_ce_options;
extern zend_class_entry *firstmod_ce_client;
extern zend_class_entry *firstmod_ce_certificate_info;
extern zend_class_entry *firstmod_ce_reply;
extern zend_class_entry *firstmod_ce_timings;
extern zend_class_entry *firstmod_ce_failure;
extern zend_class_entry *firstmod_ce_tls_version;
extern zend_class_entry *firstmod_ce_reply_end;
extern zend_class_entry *firstmod_ce_phase;
extern zend_class_entry *firstmod_ce_error_code;
extern zend_class_entry *firstmod_ce_request_sent;
extern zend_class_entry *firstmod_ce_crl_check;
extern zend_class_entry *firstmod_ce_ocsp;
extern zend_class_entry *firstmod_ce_ocsp_status;
extern zend_class_entry *firstmod_ce_severity;
extern zend_class_entry *firstmod_ce_finding_code;
extern zend_class_entry *firstmod_ce_finding;
extern zend_class_entry *firstmod_ce_diagnosis;
extern zend_class_entry *firstmod_ce_exception;
extern zend_class_entry *firstmod_ce_credential_exception;
extern zend_class_entry *firstmod_ce_trust_exception;
extern zend_class_entry *firstmod_ce_connect_exception;
extern zend_class_entry *firstmod_ce_timeout_exception;
extern zend_class_entry *firstmod_ce_peer_verification_exception;
extern zend_class_entry *firstmod_ce_certificate_rejected_exception;
extern zend_class_entry *firstmod_ce_pin_mismatch_exception;
extern zend_class_entry *firstmod_ce_protocol_exception;
extern zend_class_entry *firstmod_ce_reply_exception;

/* libcvphp_library.c */

/* The library's functions, loaded on first use in this thread: NULL with
 * the loader's message in err when the library cannot be loaded or lacks a
 * function of one of the parts in need (none: any part will do). */
const firstmod_api *firstmod_library_get(unsigned need, char *err, size_t err_size);

/* Lets go of this thread's library (at the end of the thread). */
void firstmod_library_release(void *lib);

/* dlopen() of the library by its bare name, or else by its SONAME; NULL
 * with the loader's message for the bare name in err. */
void *firstmod_library_dlopen(char *err, size_t err_size);

/* Puts into options what the ini settings decide unless the caller
 * decides it: the trusted CAs (cvssl.cafile, cvssl.capath; ca_file and
 * ca_path, when not NULL, take the place of one each), session resumption
 * (cvssl.session_resumption; resumption 0 or 1 in its place, -1 for the
 * setting), the expiry warnings (cvssl.expiry_warning_days; expiry_days in
 * its place, -1 for the setting), the key log (cvssl.keylog_file; never
 * the caller's) and the OpenSSL configuration of keys by URI
 * (cvssl.openssl_conf). The key log and the warnings only with a library
 * that has warnings, the configuration only with one that has keys by URI.
 * Revocation: the CRL file (cvssl.crl_file; crl_file in its place when not
 * NULL), the CRL check and the OCSP mode (cvssl.crl_check, cvssl.ocsp;
 * crl_check and ocsp in their place, -1 for the setting), each set only
 * when it asks for a check, so that a library without revocation refuses
 * a check it cannot make and is otherwise left alone.
 * CVSSL_OK, or the library's code with the setting refused in *what. */
int firstmod_options_apply_ini(const firstmod_api *api, cvssl_options *options,
	const char *ca_file, const char *ca_path, int resumption, zend_long expiry_days,
	const char *crl_file, zend_long crl_check, zend_long ocsp, const char **what);

/* Whether the ini settings ask for a revocation check. */
bool firstmod_revocation_on(void);

/* Whether cvssl.keylog_file names a key log. */
bool firstmod_keylog_on(void);

/* The first library version with keys by URI (Credentials::fromUri()). */
#define FIRSTMOD_KEY_URI_VERSION 0x030300UL

/* Whether the library that api came from has keys by URI. */
bool firstmod_has_key_uri(const firstmod_api *api);

/* PHP's default_socket_timeout in milliseconds, negative for no limit. */
int firstmod_timeout_ms(void);

/* A failure record the extension makes itself: code, phase and message, no
 * alert, nothing sent; the legacy text is the message between the error
 * tags. */
void firstmod_failure_make(cvssl_failure *failure, int code, int phase, const char *message);

/* A failure record for a library that cannot be loaded. */
void firstmod_load_failure(cvssl_failure *failure, const char *msg);

/* Completes a record that api's library filled in: a library from before
 * 3.1 does not say how much of the request went out, which is then told
 * from the phase the exchange failed in. */
void firstmod_failure_delivery(const firstmod_api *api, cvssl_failure *failure);

/* Whether text holds PEM ("-----BEGIN "): given where a path belongs, it
 * is refused without being quoted, since it may hold a private key. */
bool firstmod_is_pem(const char *text, size_t len);

/* What is wrong with a name or path that the library is to be given, NULL
 * for nothing: it must not be empty, nor hold a zero byte (which would cut
 * it short in the library), nor, for a path, PEM text. */
const char *firstmod_text_problem(const zend_string *text, bool path);

/* The same for argument arg of the running function: false with a
 * ValueError thrown when text (NULL for none: fine) has a problem. */
bool firstmod_check_text(const zend_string *text, uint32_t arg, bool path);

/* libcvphp_classes.c */

/* Object handlers of the classes that keep C data. */
PHP_MINIT_FUNCTION(cvssl_classes);

/* The Failure object that describes failure. */
void firstmod_failure_object(zval *out, const cvssl_failure *failure);

/* phpinfo()'s rows of the credentials that Clients have loaded. */
void firstmod_info_credentials(void);

#endif /* PHP_LIBCVPHP_H */
