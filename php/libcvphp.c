/*
 * libcvphp: the PHP binding of the transaction library.
 *
 * send_stg() runs one transaction through cv_send_timeout() of libcvssl.so,
 * which the extension loads on first use in a thread (libcvphp_library.c).
 * The extension is not linked against the library, so it loads into PHP
 * even where the library is missing; that case is reported to the script
 * at call time, as a warning and an "<r_error>" text, and the script goes
 * on. With cvssl.cafile or cvssl.capath set (or cvssl.session_resumption
 * off, a key log, or a revocation check), send_stg() runs on the library's
 * second interface instead, since only that takes such settings per call.
 *
 * This file holds the module: its ini settings, hooks, the registration of
 * the classes of the namespace Cvssl (libcvphp_classes.c), send_stg() and
 * Cvssl\last_error().
 */

#ifdef HAVE_CONFIG_H
# include "config.h"
#endif

#include <dlfcn.h>
#include <string.h>

#include "php.h"
#include "php_ini.h"
#include "ext/standard/info.h"
#include "zend_attributes.h"
#include "zend_exceptions.h"
#include "zend_enum.h"

#include "php_libcvphp.h"
#include "libcvphp_arginfo.h"

/* The most plaintext that one read of the library can deliver (one TLS
 * record), plus the terminating zero byte. */
#define FIRSTMOD_REPLY_SIZE (16384 + 1)

#define FIRSTMOD_ERROR_OPEN "<r_error>"
#define FIRSTMOD_ERROR_CLOSE "</r_error>"

ZEND_DECLARE_MODULE_GLOBALS(firstmod)

/* {{{ firstmod_on_update_max_contexts
 * cvssl.max_contexts: a whole number of at least 1, which the library
 * takes when it is loaded. */
static ZEND_INI_MH(firstmod_on_update_max_contexts)
{
	zend_long count = zend_ini_parse_quantity_warn(new_value, entry->name);

	if (count < 1) {
		zend_error(E_WARNING, "Invalid \"%s\" setting: it must be at least 1", ZSTR_VAL(entry->name));
		return FAILURE;
	}
	*(zend_long *) ZEND_INI_GET_ADDR() = count;
	return SUCCESS;
}
/* }}} */

/* {{{ firstmod_on_update_expiry_days
 * cvssl.expiry_warning_days: 0 (no warnings) or more. */
static ZEND_INI_MH(firstmod_on_update_expiry_days)
{
	zend_long days = zend_ini_parse_quantity_warn(new_value, entry->name);

	if (days < 0 || days > 100000) {
		zend_error(E_WARNING, "Invalid \"%s\" setting: it must be between 0 and 100000", ZSTR_VAL(entry->name));
		return FAILURE;
	}
	*(zend_long *) ZEND_INI_GET_ADDR() = days;
	return SUCCESS;
}
/* }}} */

/* {{{ firstmod_ini_choice
 * The place of value (case-insensitive) in names, or -1; an empty value is
 * the first, off. */
static zend_long firstmod_ini_choice(const zend_string *value, const char *const *names, size_t count)
{
	size_t i;

	if (ZSTR_LEN(value) == 0) {
		return 0;
	}
	for (i = 0; i < count; i++) {
		if (zend_binary_strcasecmp(ZSTR_VAL(value), ZSTR_LEN(value), names[i], strlen(names[i])) == 0) {
			return (zend_long) i;
		}
	}
	return -1;
}
/* }}} */

/* {{{ firstmod_on_update_crl_check
 * cvssl.crl_check: off, leaf or chain (the values of CVSSL_CRL_CHECK_*). */
static ZEND_INI_MH(firstmod_on_update_crl_check)
{
	static const char *const names[] = {"off", "leaf", "chain"};
	zend_long choice = firstmod_ini_choice(new_value, names, sizeof(names) / sizeof(names[0]));

	if (choice < 0) {
		zend_error(E_WARNING, "Invalid \"%s\" setting: it must be off, leaf or chain", ZSTR_VAL(entry->name));
		return FAILURE;
	}
	*(zend_long *) ZEND_INI_GET_ADDR() = choice;
	return SUCCESS;
}
/* }}} */

/* {{{ firstmod_on_update_ocsp
 * cvssl.ocsp: off, if_stapled or require (the values of CVSSL_OCSP_*). */
static ZEND_INI_MH(firstmod_on_update_ocsp)
{
	static const char *const names[] = {"off", "if_stapled", "require"};
	zend_long choice = firstmod_ini_choice(new_value, names, sizeof(names) / sizeof(names[0]));

	if (choice < 0) {
		zend_error(E_WARNING, "Invalid \"%s\" setting: it must be off, if_stapled or require",
			ZSTR_VAL(entry->name));
		return FAILURE;
	}
	*(zend_long *) ZEND_INI_GET_ADDR() = choice;
	return SUCCESS;
}
/* }}} */

PHP_INI_BEGIN()
	/* Trusted CAs for send_stg() and for a Client whose Options name none.
	 * Empty keeps OpenSSL's default locations (SSL_CERT_FILE and the like),
	 * which under some servers cannot be set from the configuration. */
	STD_PHP_INI_ENTRY("cvssl.cafile", "", PHP_INI_PERDIR, OnUpdateString, cafile,
		zend_firstmod_globals, firstmod_globals)
	STD_PHP_INI_ENTRY("cvssl.capath", "", PHP_INI_PERDIR, OnUpdateString, capath,
		zend_firstmod_globals, firstmod_globals)
	STD_PHP_INI_BOOLEAN("cvssl.session_resumption", "1", PHP_INI_PERDIR, OnUpdateBool,
		session_resumption, zend_firstmod_globals, firstmod_globals)
	/* Revocation of the server's certificate, for send_stg() and for a
	 * Client whose Options leave it open: a PEM file of CRLs with the
	 * certificates to check against it, and the stapled OCSP response. */
	STD_PHP_INI_ENTRY("cvssl.crl_file", "", PHP_INI_PERDIR, OnUpdateString, crl_file,
		zend_firstmod_globals, firstmod_globals)
	STD_PHP_INI_ENTRY("cvssl.crl_check", "off", PHP_INI_PERDIR, firstmod_on_update_crl_check, crl_check,
		zend_firstmod_globals, firstmod_globals)
	STD_PHP_INI_ENTRY("cvssl.ocsp", "off", PHP_INI_PERDIR, firstmod_on_update_ocsp, ocsp,
		zend_firstmod_globals, firstmod_globals)
	/* How many client contexts (credentials and trust, with their sessions)
	 * the library keeps for the process. */
	STD_PHP_INI_ENTRY("cvssl.max_contexts", FIRSTMOD_MAX_CONTEXTS_DEFAULT, PHP_INI_SYSTEM,
		firstmod_on_update_max_contexts, max_contexts, zend_firstmod_globals, firstmod_globals)
	/* A Reply warns of certificates that expire within this many days (0:
	 * never), unless its Options say otherwise. */
	STD_PHP_INI_ENTRY("cvssl.expiry_warning_days", "30", PHP_INI_ALL,
		firstmod_on_update_expiry_days, expiry_warning_days, zend_firstmod_globals, firstmod_globals)
	/* For debugging only: every TLS secret goes to this file, which lets
	 * anyone who reads it decrypt the traffic. Set by the administrator
	 * alone (php.ini), never by a script or from the environment. */
	STD_PHP_INI_ENTRY("cvssl.keylog_file", "", PHP_INI_SYSTEM, OnUpdateString, keylog_file,
		zend_firstmod_globals, firstmod_globals)
	/* An OpenSSL configuration whose providers (pkcs11-provider and the
	 * like) open keys named by URI (Credentials::fromUri()). The library
	 * loads them into a context of its own, never PHP's. */
	STD_PHP_INI_ENTRY("cvssl.openssl_conf", "", PHP_INI_SYSTEM, OnUpdateString, openssl_conf,
		zend_firstmod_globals, firstmod_globals)
PHP_INI_END()

/* {{{ firstmod_has_nul
 * The library reads each text up to its first zero byte, so a text with a
 * zero byte inside would reach the server cut short. */
static bool firstmod_has_nul(const char *text, size_t len)
{
	return memchr(text, '\0', len) != NULL;
}
/* }}} */

/* {{{ firstmod_loader_error
 * Reports a failure of the dynamic loader to the script: a warning, and the
 * loader's message between the error tags in buf. The message is cut if need
 * be so that the closing tag always fits. */
static void firstmod_loader_error(const char *msg, char *buf, size_t size)
{
	size_t room = size - 1 - (sizeof(FIRSTMOD_ERROR_OPEN) - 1) - (sizeof(FIRSTMOD_ERROR_CLOSE) - 1);

	if (msg == NULL) {
		msg = "unknown dynamic loader error";
	}
	php_error_docref(NULL, E_WARNING, "%s", msg);
	snprintf(buf, size, FIRSTMOD_ERROR_OPEN "%.*s" FIRSTMOD_ERROR_CLOSE, (int) room, msg);
}
/* }}} */

/* {{{ firstmod_forget_failure
 * No last failure, and none of its partial reply kept. */
static void firstmod_forget_failure(void)
{
	FIRSTMOD_G(has_last_failure) = false;
	if (FIRSTMOD_G(last_partial) != NULL) {
		zend_string_release(FIRSTMOD_G(last_partial));
		FIRSTMOD_G(last_partial) = NULL;
	}
	ZEND_SECURE_ZERO(&FIRSTMOD_G(last_failure), sizeof(FIRSTMOD_G(last_failure)));
}
/* }}} */

/* {{{ firstmod_keep_failure
 * Keeps a copy of a record as the last failure of send_stg(). A record
 * from a library whose record is shorter leaves the rest empty. The partial
 * reply is the library's until the thread's next call into it: the copy
 * points at bytes of our own. */
static void firstmod_keep_failure(const cvssl_failure *failure)
{
	cvssl_failure *kept = &FIRSTMOD_G(last_failure);
	size_t len = failure->size < sizeof(*kept) ? failure->size : sizeof(*kept);

	firstmod_forget_failure();
	kept->tls_alert = -1;
	memcpy(kept, failure, len);
	kept->size = sizeof(*kept);
	if (kept->partial_reply != NULL && kept->partial_reply_len > 0) {
		FIRSTMOD_G(last_partial) = zend_string_init((const char *) kept->partial_reply, kept->partial_reply_len, 0);
		kept->partial_reply = (const unsigned char *) ZSTR_VAL(FIRSTMOD_G(last_partial));
	} else {
		kept->partial_reply = NULL;
		kept->partial_reply_len = 0;
	}
	FIRSTMOD_G(has_last_failure) = true;
}
/* }}} */

/* {{{ firstmod_keep_library_failure
 * Keeps a record that the library filled in. One made by a library from
 * before 3.1 ends before the delivery fields. */
static void firstmod_keep_library_failure(const firstmod_api *api, const cvssl_failure *failure)
{
	firstmod_keep_failure(failure);
	firstmod_failure_delivery(api, &FIRSTMOD_G(last_failure));
}
/* }}} */

/* {{{ firstmod_keep_text_failure
 * The last failure when only the error text is known: a library without
 * cv_last_failure(). Where it failed is unknown, so the request may have
 * arrived. */
static void firstmod_keep_text_failure(const char *text)
{
	cvssl_failure failure;

	firstmod_failure_make(&failure, CVSSL_E_INTERNAL, CVSSL_PHASE_NONE, text);
	snprintf(failure.legacy_text, sizeof(failure.legacy_text), "%s", text);  /* tagged already */
	failure.request_sent = CVSSL_REQUEST_PARTIAL;
	failure.may_have_arrived = 1;
	firstmod_keep_failure(&failure);
}
/* }}} */

/* {{{ firstmod_send_stg_unloaded
 * send_stg() without the library: the loader's message as a warning and as
 * the returned text, and as the last failure. */
static void firstmod_send_stg_unloaded(const char *err, zval *return_value)
{
	char buf[sizeof(FIRSTMOD_ERROR_OPEN) + 512 + sizeof(FIRSTMOD_ERROR_CLOSE)];
	cvssl_failure failure;

	firstmod_loader_error(err, buf, sizeof(buf));
	firstmod_load_failure(&failure, err);
	firstmod_keep_failure(&failure);
	RETURN_STRING(buf);
}
/* }}} */

/* {{{ firstmod_send_stg_refused
 * send_stg() when the library refuses the options: a failure of our own,
 * nothing sent. */
static void firstmod_send_stg_refused(int code, zval *return_value)
{
	cvssl_failure failure;

	firstmod_failure_make(&failure, code, CVSSL_PHASE_NONE, code == CVSSL_E_OUT_OF_MEMORY
		? "Out of memory for the options"
		: "The library refused the certificate file, cvssl.cafile, cvssl.capath or the revocation settings");
	snprintf(failure.legacy_text, sizeof(failure.legacy_text), FIRSTMOD_ERROR_OPEN "%s" FIRSTMOD_ERROR_CLOSE,
		code == CVSSL_E_OUT_OF_MEMORY ? "Out of memory" : "Bad option");
	firstmod_keep_failure(&failure);
	RETURN_STRING(failure.legacy_text);
}
/* }}} */

/* {{{ firstmod_send_stg_second
 * send_stg() with the trusted CAs of cvssl.cafile / cvssl.capath, or with
 * cvssl.session_resumption off, through the second interface with the
 * settings that make it behave as cv_send_timeout(): the reply is what the
 * first read brings, at most one TLS record, cut at a zero byte as the text
 * of cv_send() is. */
static void firstmod_send_stg_second(const firstmod_api *api, const char *request, size_t request_len,
	const char *cert_key_file, const char *host, zend_long port, zval *return_value)
{
	cvssl_options *options;
	cvssl_failure failure;
	cvssl_reply *reply = NULL;
	const char *what = "";
	size_t len = 0;
	const unsigned char *body;
	int rc;

	options = api->options_new();
	if (options == NULL) {
		firstmod_send_stg_refused(CVSSL_E_OUT_OF_MEMORY, return_value);
		return;
	}
	/* The settings are known to the library, so a refusal can only come
	 * from a value: a cvssl.cafile or cvssl.capath that it does not take. */
	rc = api->options_set_string(options, CVSSL_OPT_CERT_FILE, cert_key_file);
	if (rc == CVSSL_OK) {
		rc = api->options_set_long(options, CVSSL_OPT_REPLY_END, CVSSL_REPLY_END_FIRST_READ);
	}
	if (rc == CVSSL_OK) {
		rc = api->options_set_long(options, CVSSL_OPT_MAX_REPLY_BYTES, FIRSTMOD_REPLY_SIZE - 1);
	}
	if (rc == CVSSL_OK) {
		rc = api->options_set_long(options, CVSSL_OPT_TIMEOUT_MS, firstmod_timeout_ms());
	}
	if (rc == CVSSL_OK) {
		rc = firstmod_options_apply_ini(api, options, NULL, NULL, -1, -1, NULL, -1, -1, &what);
	}
	if (rc != CVSSL_OK) {
		api->options_free(options);
		firstmod_send_stg_refused(rc, return_value);
		return;
	}

	memset(&failure, 0, sizeof(failure));
	failure.size = sizeof(failure);
	rc = api->send(options, host, (int) port, request, request_len, &reply, &failure);
	api->options_free(options);
	if (rc != CVSSL_OK) {
		firstmod_keep_library_failure(api, &failure);
		RETURN_STRINGL(failure.legacy_text, strnlen(failure.legacy_text, sizeof(failure.legacy_text)));
	}

	body = api->reply_body(reply, &len);
	if (body == NULL) {
		RETVAL_EMPTY_STRING();
	} else {
		RETVAL_STRINGL((const char *) body, strnlen((const char *) body, len));
	}
	api->reply_free(reply);
}
/* }}} */

/* {{{ firstmod_send_stg_first
 * send_stg() through cv_send_timeout(). */
static void firstmod_send_stg_first(const firstmod_api *api, const char *request, const char *cert_key_file,
	const char *host, zend_long port, zval *return_value)
{
	char buf[FIRSTMOD_REPLY_SIZE];
	const cvssl_failure *failure;

	memset(buf, 0, sizeof(buf));

	/* The outcome, reply or error text, is in buf either way. */
	api->send_timeout(request, cert_key_file, host, (int) port, buf, (int) sizeof(buf), firstmod_timeout_ms());

	/* The record is the calling thread's, written by the call just made. A
	 * library from before cv_last_failure() still serves send_stg(). */
	if (api->last_failure != NULL) {
		failure = api->last_failure();
		if (failure != NULL) {
			firstmod_keep_library_failure(api, failure);
			/* The legacy text is, by definition, what send_stg() returns. */
			if (FIRSTMOD_G(last_failure).legacy_text[0] == '\0') {
				snprintf(FIRSTMOD_G(last_failure).legacy_text, sizeof(FIRSTMOD_G(last_failure).legacy_text),
					"%s", buf);
			}
		}
	} else if (strncmp(buf, FIRSTMOD_ERROR_OPEN, sizeof(FIRSTMOD_ERROR_OPEN) - 1) == 0) {
		firstmod_keep_text_failure(buf);
	}

	RETURN_STRINGL(buf, strlen(buf));
}
/* }}} */

/* {{{ Runs one transaction and returns the server's reply or an "<r_error>" text. */
PHP_FUNCTION(send_stg)
{
	char *request, *cert_key_file, *host;
	size_t request_len, cert_key_file_len, host_len;
	zend_long port;
	char err[512];
	const firstmod_api *api;
	bool second;
	void *hold;

	ZEND_PARSE_PARAMETERS_START(4, 4)
		Z_PARAM_STRING(request, request_len)
		Z_PARAM_STRING(cert_key_file, cert_key_file_len)
		Z_PARAM_STRING(host, host_len)
		Z_PARAM_LONG(port)
	ZEND_PARSE_PARAMETERS_END();

	if (firstmod_has_nul(request, request_len)) {
		zend_argument_value_error(1, "must not contain any null bytes");
		RETURN_THROWS();
	}
	if (firstmod_has_nul(cert_key_file, cert_key_file_len)) {
		zend_argument_value_error(2, "must not contain any null bytes");
		RETURN_THROWS();
	}
	if (firstmod_has_nul(host, host_len)) {
		zend_argument_value_error(3, "must not contain any null bytes");
		RETURN_THROWS();
	}
	if (port < 1 || port > 65535) {
		zend_argument_value_error(4, "must be between 1 and 65535");
		RETURN_THROWS();
	}

	firstmod_forget_failure();

	/* Trusted CAs of its own, resumption turned off, a key log or
	 * revocation checks: settings that only the second interface takes. */
	second = (FIRSTMOD_G(cafile) != NULL && FIRSTMOD_G(cafile)[0] != '\0')
		|| (FIRSTMOD_G(capath) != NULL && FIRSTMOD_G(capath)[0] != '\0')
		|| !FIRSTMOD_G(session_resumption) || firstmod_keylog_on() || firstmod_revocation_on();
	/* Each call loads the library by its bare name and lets go of it
	 * afterwards, so that a library missing now fails this call and no
	 * other. It stays resident once loaded (it is linked with -z nodelete),
	 * so the functions looked up once per thread stay valid. */
	hold = firstmod_library_dlopen(err, sizeof(err));
	if (hold == NULL) {
		api = NULL;
	} else {
		api = firstmod_library_get(second ? FIRSTMOD_PART_SECOND : FIRSTMOD_PART_FIRST, err, sizeof(err));
	}
	if (api == NULL) {
		firstmod_send_stg_unloaded(err, return_value);
	} else if (second) {
		firstmod_send_stg_second(api, request, request_len, cert_key_file, host, port, return_value);
	} else {
		firstmod_send_stg_first(api, request, cert_key_file, host, port, return_value);
	}
	if (hold != NULL) {
		dlclose(hold);
	}
}
/* }}} */

/* {{{ The failure of the last send_stg() of this request, null after a success. */
PHP_FUNCTION(Cvssl_last_error)
{
	ZEND_PARSE_PARAMETERS_NONE();

	if (!FIRSTMOD_G(has_last_failure)) {
		RETURN_NULL();
	}
	firstmod_failure_object(return_value, &FIRSTMOD_G(last_failure));
}
/* }}} */

/* {{{ firstmod_globals_ctor
 * PHP_GINIT_FUNCTION, with a parameter name that does not hide the
 * globals themselves. */
static void firstmod_globals_ctor(zend_firstmod_globals *globals)
{
#if defined(ZTS) && defined(COMPILE_DL_LIBCVPHP)
	ZEND_TSRMLS_CACHE_UPDATE();
#endif
	memset(globals, 0, sizeof(*globals));
}
/* }}} */

/* {{{ firstmod_globals_dtor
 * PHP_GSHUTDOWN_FUNCTION: lets go of this thread's reference to the
 * library. */
static void firstmod_globals_dtor(zend_firstmod_globals *globals)
{
	firstmod_library_release(globals->lib);
	globals->lib = NULL;
	globals->lib_parts = 0;
}
/* }}} */

/* {{{ PHP_MINIT_FUNCTION */
static PHP_MINIT_FUNCTION(firstmod)
{
	REGISTER_INI_ENTRIES();
	register_libcvphp_symbols(module_number);

	firstmod_ce_tls_version = register_class_Cvssl_TlsVersion();
	firstmod_ce_reply_end = register_class_Cvssl_ReplyEnd();
	firstmod_ce_phase = register_class_Cvssl_Phase();
	firstmod_ce_error_code = register_class_Cvssl_ErrorCode();
	firstmod_ce_request_sent = register_class_Cvssl_RequestSent();
	firstmod_ce_crl_check = register_class_Cvssl_CrlCheck();
	firstmod_ce_ocsp = register_class_Cvssl_Ocsp();
	firstmod_ce_ocsp_status = register_class_Cvssl_OcspStatus();
	firstmod_ce_severity = register_class_Cvssl_Severity();
	firstmod_ce_finding_code = register_class_Cvssl_FindingCode();
	firstmod_ce_credentials = register_class_Cvssl_Credentials();
	firstmod_ce_options = register_class_Cvssl_Options();
	firstmod_ce_client = register_class_Cvssl_Client();
	firstmod_ce_certificate_info = register_class_Cvssl_CertificateInfo();
	firstmod_ce_timings = register_class_Cvssl_Timings();
	firstmod_ce_reply = register_class_Cvssl_Reply();
	firstmod_ce_failure = register_class_Cvssl_Failure();
	firstmod_ce_finding = register_class_Cvssl_Finding();
	firstmod_ce_diagnosis = register_class_Cvssl_Diagnosis();

	firstmod_ce_exception = register_class_Cvssl_Exception(zend_ce_exception);
	firstmod_ce_credential_exception = register_class_Cvssl_CredentialException(firstmod_ce_exception);
	firstmod_ce_trust_exception = register_class_Cvssl_TrustException(firstmod_ce_exception);
	firstmod_ce_connect_exception = register_class_Cvssl_ConnectException(firstmod_ce_exception);
	firstmod_ce_timeout_exception = register_class_Cvssl_TimeoutException(firstmod_ce_exception);
	firstmod_ce_peer_verification_exception = register_class_Cvssl_PeerVerificationException(firstmod_ce_exception);
	firstmod_ce_certificate_rejected_exception =
		register_class_Cvssl_CertificateRejectedException(firstmod_ce_exception);
	firstmod_ce_pin_mismatch_exception = register_class_Cvssl_PinMismatchException(firstmod_ce_exception);
	firstmod_ce_protocol_exception = register_class_Cvssl_ProtocolException(firstmod_ce_exception);
	firstmod_ce_reply_exception = register_class_Cvssl_ReplyException(firstmod_ce_exception);

	return PHP_MINIT(cvssl_classes)(INIT_FUNC_ARGS_PASSTHRU);
}
/* }}} */

/* {{{ PHP_MSHUTDOWN_FUNCTION */
static PHP_MSHUTDOWN_FUNCTION(firstmod)
{
	UNREGISTER_INI_ENTRIES();
	return SUCCESS;
}
/* }}} */

/* {{{ PHP_RINIT_FUNCTION */
static PHP_RINIT_FUNCTION(firstmod)
{
#if defined(ZTS) && defined(COMPILE_DL_LIBCVPHP)
	ZEND_TSRMLS_CACHE_UPDATE();
#endif
	FIRSTMOD_G(has_last_failure) = false;
	return SUCCESS;
}
/* }}} */

/* {{{ PHP_RSHUTDOWN_FUNCTION
 * The last failure belongs to its request: none is left for the next one
 * that the same process serves. */
static PHP_RSHUTDOWN_FUNCTION(firstmod)
{
	firstmod_forget_failure();
	return SUCCESS;
}
/* }}} */

/* {{{ firstmod_info_versions
 * The version of the library's interface, its version banner, and the
 * OpenSSL it runs with. The last two are looked up here, for this table
 * only, through the library's handle, which also searches the libraries it
 * depends on (libcrypto). */
static void firstmod_info_versions(const firstmod_api *api, void *lib)
{
	typedef char *(*banner_fn)(void);
	typedef const char *(*openssl_version_fn)(int);
	void *sym;
	banner_fn banner;
	openssl_version_fn openssl_version;

	if (api->version_num != NULL) {
		unsigned long version = api->version_num();
		char text[64];

		snprintf(text, sizeof(text), "%lu.%lu.%lu", (version >> 16) & 0xff, (version >> 8) & 0xff,
			version & 0xff);
		php_info_print_table_row(2, "Library interface version", text);
	}
	sym = dlsym(lib, "get_version_string");
	if (sym != NULL) {
		memcpy(&banner, &sym, sizeof(banner));
		php_info_print_table_row(2, "Library version", banner());
	}
	sym = dlsym(lib, "OpenSSL_version");
	if (sym != NULL) {
		memcpy(&openssl_version, &sym, sizeof(openssl_version));
		php_info_print_table_row(2, "OpenSSL", openssl_version(0));  /* OPENSSL_VERSION */
	}
}
/* }}} */

/* {{{ PHP_MINFO_FUNCTION */
static PHP_MINFO_FUNCTION(firstmod)
{
	char err[512];
	const firstmod_api *api;

	php_info_print_table_start();
	php_info_print_table_row(2, "First Module", "enabled");
	php_info_print_table_row(2, "Version", PHP_LIBCVPHP_VERSION);
	if ((api = firstmod_library_get(0, err, sizeof(err))) != NULL) {
		php_info_print_table_row(2, FIRSTMOD_LIBRARY, "loads");
		firstmod_info_versions(api, FIRSTMOD_G(lib));
	} else {
		php_info_print_table_row(2, FIRSTMOD_LIBRARY, err);
	}
	if (firstmod_keylog_on()) {
		php_info_print_table_row(2, "Key log", "on: every TLS secret goes to cvssl.keylog_file, "
			"which lets anyone who reads it decrypt the traffic");
	} else {
		php_info_print_table_row(2, "Key log", "off");
	}
	firstmod_info_credentials();
	php_info_print_table_end();

	DISPLAY_INI_ENTRIES();
}
/* }}} */

/* {{{ firstmod_module_entry */
zend_module_entry firstmod_module_entry = {
	STANDARD_MODULE_HEADER,
	"First Module",
	ext_functions,
	PHP_MINIT(firstmod),
	PHP_MSHUTDOWN(firstmod),
	PHP_RINIT(firstmod),
	PHP_RSHUTDOWN(firstmod),
	PHP_MINFO(firstmod),
	PHP_LIBCVPHP_VERSION,
	PHP_MODULE_GLOBALS(firstmod),
	(void (*)(void *)) firstmod_globals_ctor,
	(void (*)(void *)) firstmod_globals_dtor,
	NULL,
	STANDARD_MODULE_PROPERTIES_EX
};
/* }}} */

#ifdef COMPILE_DL_LIBCVPHP
# ifdef ZTS
ZEND_TSRMLS_CACHE_DEFINE()
# endif
ZEND_GET_MODULE(firstmod)
#endif
