/*
 * libcvphp: the classes of the namespace Cvssl.
 *
 * Credentials keeps what it is made from (file names, PEM text,
 * pass-phrase) in its own C structure, out of reach of var_dump(),
 * print_r(), var_export(), serialize() and clone; its copies are wiped when
 * the object goes. Options checks its arguments, in the constructor and
 * when unserialized alike, and shows them as readonly properties. Client
 * turns both, with the ini settings, into the library's options once, on its
 * first exchange, and keeps them; send() runs one exchange, sendAll() many
 * through one batch of the library. Reply, CertificateInfo and Failure are
 * readonly records made here; a failure of send() is thrown as one of the
 * exceptions of the namespace, chosen by its code, while sendAll() hands
 * each exchange's Failure back as its outcome. diagnose() runs the
 * library's checks with the same options and copies its findings into a
 * Diagnosis of Finding records.
 */

#ifdef HAVE_CONFIG_H
# include "config.h"
#endif

#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stddef.h>
#include <string.h>
#include <time.h>

#include "php.h"
#include "zend_exceptions.h"
#include "zend_interfaces.h"
#include "zend_enum.h"
#include "ext/date/php_date.h"
#include "ext/standard/base64.h"
#include "ext/standard/info.h"
#include "ext/standard/php_string.h"
#include "ext/spl/spl_iterators.h"

#include "php_libcvphp.h"

/* The classes, registered at module start-up (libcvphp.c), only read after. */
zend_class_entry *firstmod_ce_credentials;
zend_class_entry *firstmod_ce_options;
zend_class_entry *firstmod_ce_client;
zend_class_entry *firstmod_ce_certificate_info;
zend_class_entry *firstmod_ce_reply;
zend_class_entry *firstmod_ce_timings;
zend_class_entry *firstmod_ce_failure;
zend_class_entry *firstmod_ce_tls_version;
zend_class_entry *firstmod_ce_reply_end;
zend_class_entry *firstmod_ce_phase;
zend_class_entry *firstmod_ce_error_code;
zend_class_entry *firstmod_ce_request_sent;
zend_class_entry *firstmod_ce_crl_check;
zend_class_entry *firstmod_ce_ocsp;
zend_class_entry *firstmod_ce_ocsp_status;
zend_class_entry *firstmod_ce_severity;
zend_class_entry *firstmod_ce_finding_code;
zend_class_entry *firstmod_ce_finding;
zend_class_entry *firstmod_ce_diagnosis;
zend_class_entry *firstmod_ce_exception;
zend_class_entry *firstmod_ce_credential_exception;
zend_class_entry *firstmod_ce_trust_exception;
zend_class_entry *firstmod_ce_connect_exception;
zend_class_entry *firstmod_ce_timeout_exception;
zend_class_entry *firstmod_ce_peer_verification_exception;
zend_class_entry *firstmod_ce_certificate_rejected_exception;
zend_class_entry *firstmod_ce_pin_mismatch_exception;
zend_class_entry *firstmod_ce_protocol_exception;
zend_class_entry *firstmod_ce_reply_exception;

/* Handlers: set once at module start-up, only read after. */
static zend_object_handlers firstmod_credentials_handlers;
static zend_object_handlers firstmod_client_handlers;

/* The names of the Phase cases, by the library's phase numbers. */
static const char *const firstmod_phase_cases[] = {
	"None", "Load", "Credentials", "Trust", "Resolve", "Connect", "Handshake", "Write", "Read", "Reply",
};

/* ---------------------------------------------------------------------- */
/* Records: Failure, CertificateInfo, Reply, and the exceptions            */

/* A text field of a record: up to its zero byte, and never past the field,
 * whatever the library wrote. */
#define FIRSTMOD_FIELD_LEN(field) strnlen((field), sizeof(field))

/* Sets a readonly property of obj from the scope of the class that declares
 * it, the only scope that may initialize it. */
static void firstmod_set(zend_class_entry *scope, zend_object *obj, const char *name, zval *value)
{
	zend_update_property(scope, obj, name, strlen(name), value);
}

static void firstmod_set_text(zend_class_entry *scope, zend_object *obj, const char *name,
	const char *text, size_t len)
{
	zend_update_property_stringl(scope, obj, name, strlen(name), text, len);
}

/* A text that is empty for "none" becomes null. */
static void firstmod_set_text_or_null(zend_class_entry *scope, zend_object *obj, const char *name,
	const char *text, size_t len)
{
	if (len == 0) {
		zend_update_property_null(scope, obj, name, strlen(name));
	} else {
		firstmod_set_text(scope, obj, name, text, len);
	}
}

static void firstmod_set_case(zend_class_entry *scope, zend_object *obj, const char *name,
	zend_object *enum_case)
{
	zval value;

	ZVAL_OBJ(&value, enum_case);
	firstmod_set(scope, obj, name, &value);
}

/* {{{ firstmod_failure_delivery_fields
 * How much of the request went out, whether it may have arrived, and the
 * part of the reply that came. A value a newer library added counts as a
 * part sent: that claims no more than the library said. */
static void firstmod_failure_delivery_fields(zend_object *obj, const cvssl_failure *failure)
{
	zend_object *sent = NULL;

	zend_enum_get_case_by_value(&sent, firstmod_ce_request_sent, failure->request_sent, NULL, true);
	if (sent == NULL) {
		sent = zend_enum_get_case_cstr(firstmod_ce_request_sent, "Partial");
	}
	firstmod_set_case(firstmod_ce_failure, obj, "requestSent", sent);
	zend_update_property_bool(firstmod_ce_failure, obj, ZEND_STRL("mayHaveArrived"),
		failure->may_have_arrived != 0);
	if (failure->partial_reply != NULL && failure->partial_reply_len > 0) {
		firstmod_set_text(firstmod_ce_failure, obj, "partialBody",
			(const char *) failure->partial_reply, failure->partial_reply_len);
	} else {
		zend_update_property_str(firstmod_ce_failure, obj, ZEND_STRL("partialBody"), ZSTR_EMPTY_ALLOC());
	}
}
/* }}} */

/* {{{ firstmod_timings_object
 * A Timings from the library's record; NULL (a library that does not time
 * its exchanges) gives -1.0 everywhere. */
static void firstmod_timings_object(zval *out, const cvssl_timings *timings)
{
	static const char *const names[] = {"resolve", "connect", "handshake", "write", "firstByte", "total"};
	double values[] = {-1.0, -1.0, -1.0, -1.0, -1.0, -1.0};
	zend_object *obj;
	size_t i;

	if (timings != NULL) {
		values[0] = timings->resolve;
		values[1] = timings->connect;
		values[2] = timings->handshake;
		values[3] = timings->write;
		values[4] = timings->first_byte;
		values[5] = timings->total;
	}
	object_init_ex(out, firstmod_ce_timings);
	obj = Z_OBJ_P(out);
	for (i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		zend_update_property_double(firstmod_ce_timings, obj, names[i], strlen(names[i]), values[i]);
	}
}
/* }}} */

/* {{{ firstmod_failure_timings
 * The failure's timings: only where the library filled the whole record
 * (not one from before 3.2, nor one the extension made). */
static void firstmod_failure_timings(zend_object *obj, const cvssl_failure *failure)
{
	bool filled = failure->size >= offsetof(cvssl_failure, timings) + sizeof(cvssl_timings)
		&& failure->timings.size >= sizeof(cvssl_timings);
	zval timings;

	firstmod_timings_object(&timings, filled ? &failure->timings : NULL);
	firstmod_set(firstmod_ce_failure, obj, "timings", &timings);
	zval_ptr_dtor(&timings);
}
/* }}} */

/* {{{ firstmod_failure_object */
void firstmod_failure_object(zval *out, const cvssl_failure *failure)
{
	zend_object *obj, *code = NULL;
	int phase = failure->phase;

	object_init_ex(out, firstmod_ce_failure);
	obj = Z_OBJ_P(out);

	/* A code or phase that a newer library added is not lost as an error:
	 * it shows as Internal / None, with the library's message. */
	zend_enum_get_case_by_value(&code, firstmod_ce_error_code, failure->code, NULL, true);
	if (code == NULL) {
		code = zend_enum_get_case_cstr(firstmod_ce_error_code, "Internal");
	}
	if (phase < 0 || (size_t) phase >= sizeof(firstmod_phase_cases) / sizeof(firstmod_phase_cases[0])) {
		phase = CVSSL_PHASE_NONE;
	}
	firstmod_set_case(firstmod_ce_failure, obj, "code", code);
	firstmod_set_case(firstmod_ce_failure, obj, "phase",
		zend_enum_get_case_cstr(firstmod_ce_phase, firstmod_phase_cases[phase]));
	firstmod_set_text(firstmod_ce_failure, obj, "message",
		failure->message, FIRSTMOD_FIELD_LEN(failure->message));
	firstmod_set_text(firstmod_ce_failure, obj, "legacyText",
		failure->legacy_text, FIRSTMOD_FIELD_LEN(failure->legacy_text));
	if (failure->tls_alert < 0) {
		zend_update_property_null(firstmod_ce_failure, obj, ZEND_STRL("tlsAlert"));
	} else if (FIRSTMOD_FIELD_LEN(failure->tls_alert_text) > 0) {
		firstmod_set_text(firstmod_ce_failure, obj, "tlsAlert",
			failure->tls_alert_text, FIRSTMOD_FIELD_LEN(failure->tls_alert_text));
	} else {
		zend_string *text = zend_strpprintf(0, "alert %d", failure->tls_alert);

		zend_update_property_str(firstmod_ce_failure, obj, ZEND_STRL("tlsAlert"), text);
		zend_string_release(text);
	}
	zend_update_property_long(firstmod_ce_failure, obj, ZEND_STRL("verifyResult"),
		(zend_long) failure->verify_result);
	firstmod_set_text_or_null(firstmod_ce_failure, obj, "verifyReason",
		failure->verify_reason, FIRSTMOD_FIELD_LEN(failure->verify_reason));
	firstmod_set_text_or_null(firstmod_ce_failure, obj, "openSslErrors",
		failure->openssl_errors, FIRSTMOD_FIELD_LEN(failure->openssl_errors));
	firstmod_set_text_or_null(firstmod_ce_failure, obj, "address",
		failure->address, FIRSTMOD_FIELD_LEN(failure->address));
	firstmod_failure_delivery_fields(obj, failure);
	firstmod_failure_timings(obj, failure);
}
/* }}} */

/* {{{ firstmod_exception_class
 * The exception that a failure's code calls for. */
static zend_class_entry *firstmod_exception_class(int code)
{
	switch (code) {
	case CVSSL_E_CREDENTIALS:
	case CVSSL_E_PASSPHRASE:
		return firstmod_ce_credential_exception;
	case CVSSL_E_TRUST:
		return firstmod_ce_trust_exception;
	case CVSSL_E_RESOLVE:
	case CVSSL_E_CONNECT:
		return firstmod_ce_connect_exception;
	case CVSSL_E_TIMEOUT:
		return firstmod_ce_timeout_exception;
	case CVSSL_E_PEER_VERIFICATION:
		return firstmod_ce_peer_verification_exception;
	case CVSSL_E_CERTIFICATE_REJECTED:
		return firstmod_ce_certificate_rejected_exception;
	case CVSSL_E_PIN_MISMATCH:
		return firstmod_ce_pin_mismatch_exception;
	case CVSSL_E_PROTOCOL:
	case CVSSL_E_LIBRARY:
	case CVSSL_E_WRITE:
	case CVSSL_E_READ:
		return firstmod_ce_protocol_exception;
	case CVSSL_E_NO_REPLY:
	case CVSSL_E_REPLY_TOO_LARGE:
	case CVSSL_E_REPLY_REJECTED:
	case CVSSL_E_REPLY_TRUNCATED:
		return firstmod_ce_reply_exception;
	default:
		return firstmod_ce_exception;
	}
}
/* }}} */

/* {{{ firstmod_throw_failure
 * Throws the exception for failure: its message, the code as getCode(), and
 * the whole record as $failure. */
static void firstmod_throw_failure(const cvssl_failure *failure)
{
	char message[sizeof(failure->message) + 1];
	size_t len = FIRSTMOD_FIELD_LEN(failure->message);
	zend_object *exception;
	zval record;

	if (len > 0) {
		memcpy(message, failure->message, len);
		message[len] = '\0';
	} else {
		/* A record without a message still says something. */
		snprintf(message, sizeof(message), "%.*s",
			(int) FIRSTMOD_FIELD_LEN(failure->legacy_text), failure->legacy_text);
	}
	exception = zend_throw_exception(firstmod_exception_class(failure->code), message, failure->code);
	firstmod_failure_object(&record, failure);
	firstmod_set(firstmod_ce_exception, exception, "failure", &record);
	zval_ptr_dtor(&record);
}
/* }}} */

/* {{{ firstmod_throw_load_failure */
static void firstmod_throw_load_failure(const char *msg)
{
	cvssl_failure failure;

	firstmod_load_failure(&failure, msg);
	firstmod_throw_failure(&failure);
}
/* }}} */

/* {{{ firstmod_throw_refused
 * The library refused a setting: its code (CVSSL_E_BAD_OPTION, or
 * CVSSL_E_OUT_OF_MEMORY for options it could not make). */
static void firstmod_throw_refused(int code, const char *what)
{
	cvssl_failure failure;
	char message[256];

	if (code == CVSSL_E_OUT_OF_MEMORY) {
		snprintf(message, sizeof(message), "Out of memory for the options");
	} else {
		snprintf(message, sizeof(message), "libcvssl refused the option %s", what);
	}
	firstmod_failure_make(&failure, code, CVSSL_PHASE_NONE, message);
	firstmod_throw_failure(&failure);
}
/* }}} */

/* {{{ firstmod_date
 * A DateTimeImmutable in UTC for a time in seconds since 1970. */
static void firstmod_date(zval *out, long long seconds)
{
	zend_string *text = php_format_date(ZEND_STRL("Y-m-d H:i:s \\U\\T\\C"), (time_t) seconds, false);

	php_date_instantiate(php_date_get_immutable_ce(), out);
	if (!php_date_initialize(Z_PHPDATE_P(out), ZSTR_VAL(text), ZSTR_LEN(text), NULL, NULL, 0)) {
		zval_ptr_dtor(out);
		ZVAL_UNDEF(out);
	}
	zend_string_release(text);
}
/* }}} */

/* {{{ firstmod_certificate_object
 * A CertificateInfo from the library's description; false with an
 * exception pending when a date cannot be made. */
static bool firstmod_certificate_object(zval *out, const cvssl_certificate_info *info)
{
	zend_object *obj;
	zval date;

	object_init_ex(out, firstmod_ce_certificate_info);
	obj = Z_OBJ_P(out);
	firstmod_set_text(firstmod_ce_certificate_info, obj, "subject",
		info->subject, FIRSTMOD_FIELD_LEN(info->subject));
	firstmod_set_text(firstmod_ce_certificate_info, obj, "issuer",
		info->issuer, FIRSTMOD_FIELD_LEN(info->issuer));
	firstmod_set_text(firstmod_ce_certificate_info, obj, "serial",
		info->serial, FIRSTMOD_FIELD_LEN(info->serial));
	firstmod_set_text(firstmod_ce_certificate_info, obj, "sha256",
		info->sha256, FIRSTMOD_FIELD_LEN(info->sha256));
	zend_update_property_bool(firstmod_ce_certificate_info, obj, ZEND_STRL("legacyContainer"),
		info->legacy_container != 0);

	firstmod_date(&date, info->not_before);
	if (Z_ISUNDEF(date)) {
		zval_ptr_dtor(out);
		return false;
	}
	firstmod_set(firstmod_ce_certificate_info, obj, "notBefore", &date);
	zval_ptr_dtor(&date);

	firstmod_date(&date, info->not_after);
	if (Z_ISUNDEF(date)) {
		zval_ptr_dtor(out);
		return false;
	}
	firstmod_set(firstmod_ce_certificate_info, obj, "notAfter", &date);
	zval_ptr_dtor(&date);
	return true;
}
/* }}} */

/* {{{ firstmod_throw_version_needed
 * The library that was loaded is older than what ce::method() needs, which
 * came with version needed. */
static void firstmod_throw_version_needed(const firstmod_api *api, const zend_class_entry *ce,
	const char *method, const char *needed)
{
	char loaded[32] = "older than 3.1";
	char message[256];

	if (api->version_num != NULL) {
		unsigned long version = api->version_num();

		snprintf(loaded, sizeof(loaded), "%lu.%lu.%lu", (version >> 16) & 0xff, (version >> 8) & 0xff,
			version & 0xff);
	}
	snprintf(message, sizeof(message), "%s::%s() needs libcvssl %s or newer, and the one loaded is %s",
		ZSTR_VAL(ce->name), method, needed, loaded);
	firstmod_throw_load_failure(message);
}
/* }}} */

/* ---------------------------------------------------------------------- */
/* Credentials                                                             */

/* What firstmod_credentials_apply() returns once it has thrown itself. */
#define FIRSTMOD_THROWN (-1)

typedef struct firstmod_credentials {
	zend_string *cert_file;   /* PEM: certificate, chain, and the key unless key_file */
	zend_string *key_file;
	zend_string *pkcs12_file;
	zend_string *cert_pem;    /* the same as cert_file and key_file, in memory */
	zend_string *key_pem;
	zend_string *passphrase;
	zend_string *key_uri;     /* a key in a token; its certificate by cert_uri or beside it */
	zend_string *cert_uri;    /* a URI, or a PEM file's path */
	zend_string *pin;
	zend_object std;
} firstmod_credentials;

static firstmod_credentials *firstmod_credentials_from(zend_object *obj)
{
	return (firstmod_credentials *) ((char *) obj - XtOffsetOf(firstmod_credentials, std));
}

/* Our own copy of a string, never shared with the script's (an interned or
 * reference-counted string cannot be wiped). */
static zend_string *firstmod_copy(const zend_string *text)
{
	return text != NULL ? zend_string_init(ZSTR_VAL(text), ZSTR_LEN(text), 0) : NULL;
}

static void firstmod_wipe(zend_string **text)
{
	if (*text != NULL) {
		ZEND_SECURE_ZERO(ZSTR_VAL(*text), ZSTR_LEN(*text));
		zend_string_efree(*text);
		*text = NULL;
	}
}

static zend_object *firstmod_credentials_create(zend_class_entry *ce)
{
	firstmod_credentials *credentials = zend_object_alloc(sizeof(*credentials), ce);

	zend_object_std_init(&credentials->std, ce);
	object_properties_init(&credentials->std, ce);
	credentials->std.handlers = &firstmod_credentials_handlers;
	return &credentials->std;
}

static void firstmod_credentials_free(zend_object *obj)
{
	firstmod_credentials *credentials = firstmod_credentials_from(obj);

	/* The certificate text may hold the key too (as a certificate file
	 * may), and every copy is ours alone: all of them are wiped. */
	firstmod_wipe(&credentials->cert_file);
	firstmod_wipe(&credentials->key_file);
	firstmod_wipe(&credentials->pkcs12_file);
	firstmod_wipe(&credentials->cert_pem);
	firstmod_wipe(&credentials->key_pem);
	firstmod_wipe(&credentials->passphrase);
	firstmod_wipe(&credentials->key_uri);
	firstmod_wipe(&credentials->cert_uri);
	firstmod_wipe(&credentials->pin);
	zend_object_std_dtor(obj);
}

static firstmod_credentials *firstmod_credentials_new(zval *return_value)
{
	object_init_ex(return_value, firstmod_ce_credentials);
	return firstmod_credentials_from(Z_OBJ_P(return_value));
}

/* {{{ firstmod_credentials_apply
 * Puts the credentials into the library's options; the name of the option
 * refused in *what. A key by URI with a library that has none throws a
 * LoadFailed that names the version needed (FIRSTMOD_THROWN). */
static int firstmod_credentials_apply(const firstmod_api *api, cvssl_options *options,
	const firstmod_credentials *credentials, const char **what)
{
	int rc = CVSSL_OK;

	if (credentials->key_uri != NULL) {
		if (!firstmod_has_key_uri(api)) {
			firstmod_throw_version_needed(api, firstmod_ce_credentials, "fromUri", "3.3");
			return FIRSTMOD_THROWN;
		}
		*what = "key URI";
		rc = api->options_set_string(options, CVSSL_OPT_KEY_URI, ZSTR_VAL(credentials->key_uri));
		if (rc == CVSSL_OK && credentials->cert_uri != NULL) {
			*what = "certificate URI";
			rc = api->options_set_string(options, CVSSL_OPT_CERT_URI, ZSTR_VAL(credentials->cert_uri));
		}
		if (rc == CVSSL_OK && credentials->pin != NULL) {
			*what = "PIN";
			rc = api->options_set_bytes(options, CVSSL_OPT_PIN,
				ZSTR_VAL(credentials->pin), ZSTR_LEN(credentials->pin));
		}
		return rc;
	}

	if (credentials->cert_file != NULL) {
		*what = "certificate file";
		rc = api->options_set_string(options, CVSSL_OPT_CERT_FILE, ZSTR_VAL(credentials->cert_file));
	}
	if (rc == CVSSL_OK && credentials->key_file != NULL) {
		*what = "key file";
		rc = api->options_set_string(options, CVSSL_OPT_KEY_FILE, ZSTR_VAL(credentials->key_file));
	}
	if (rc == CVSSL_OK && credentials->pkcs12_file != NULL) {
		*what = "PKCS#12 file";
		rc = api->options_set_string(options, CVSSL_OPT_PKCS12_FILE, ZSTR_VAL(credentials->pkcs12_file));
	}
	if (rc == CVSSL_OK && credentials->cert_pem != NULL) {
		*what = "certificate PEM";
		rc = api->options_set_bytes(options, CVSSL_OPT_CERT_PEM,
			ZSTR_VAL(credentials->cert_pem), ZSTR_LEN(credentials->cert_pem));
	}
	if (rc == CVSSL_OK && credentials->key_pem != NULL) {
		*what = "key PEM";
		rc = api->options_set_bytes(options, CVSSL_OPT_KEY_PEM,
			ZSTR_VAL(credentials->key_pem), ZSTR_LEN(credentials->key_pem));
	}
	if (rc == CVSSL_OK && credentials->passphrase != NULL) {
		*what = "pass-phrase";
		rc = api->options_set_bytes(options, CVSSL_OPT_PASSPHRASE,
			ZSTR_VAL(credentials->passphrase), ZSTR_LEN(credentials->passphrase));
	}
	return rc;
}
/* }}} */

/* {{{ Not for scripts: the factories make Credentials. */
PHP_METHOD(Cvssl_Credentials, __construct)
{
	ZEND_PARSE_PARAMETERS_NONE();
}
/* }}} */

/* {{{ Credentials from PEM files. */
PHP_METHOD(Cvssl_Credentials, fromPemFile)
{
	zend_string *cert_file, *key_file = NULL, *passphrase = NULL;
	firstmod_credentials *credentials;

	ZEND_PARSE_PARAMETERS_START(1, 3)
		Z_PARAM_STR(cert_file)
		Z_PARAM_OPTIONAL
		Z_PARAM_STR_OR_NULL(key_file)
		Z_PARAM_STR_OR_NULL(passphrase)
	ZEND_PARSE_PARAMETERS_END();

	if (!firstmod_check_text(cert_file, 1, true) || !firstmod_check_text(key_file, 2, true)) {
		RETURN_THROWS();
	}
	credentials = firstmod_credentials_new(return_value);
	credentials->cert_file = firstmod_copy(cert_file);
	credentials->key_file = firstmod_copy(key_file);
	credentials->passphrase = firstmod_copy(passphrase);
}
/* }}} */

/* {{{ Credentials from PEM text. */
PHP_METHOD(Cvssl_Credentials, fromPem)
{
	zend_string *cert_pem, *key_pem = NULL, *passphrase = NULL;
	firstmod_credentials *credentials;

	ZEND_PARSE_PARAMETERS_START(1, 3)
		Z_PARAM_STR(cert_pem)
		Z_PARAM_OPTIONAL
		Z_PARAM_STR_OR_NULL(key_pem)
		Z_PARAM_STR_OR_NULL(passphrase)
	ZEND_PARSE_PARAMETERS_END();

	if (ZSTR_LEN(cert_pem) == 0) {
		zend_argument_value_error(1, "must not be empty");
		RETURN_THROWS();
	}
	if (key_pem != NULL && ZSTR_LEN(key_pem) == 0) {
		zend_argument_value_error(2, "must not be empty");
		RETURN_THROWS();
	}
	credentials = firstmod_credentials_new(return_value);
	credentials->cert_pem = firstmod_copy(cert_pem);
	credentials->key_pem = firstmod_copy(key_pem);
	credentials->passphrase = firstmod_copy(passphrase);
}
/* }}} */

/* {{{ Credentials from a PKCS#12 file. */
PHP_METHOD(Cvssl_Credentials, fromPkcs12File)
{
	zend_string *file, *passphrase = NULL;
	firstmod_credentials *credentials;

	ZEND_PARSE_PARAMETERS_START(1, 2)
		Z_PARAM_STR(file)
		Z_PARAM_OPTIONAL
		Z_PARAM_STR_OR_NULL(passphrase)
	ZEND_PARSE_PARAMETERS_END();

	if (!firstmod_check_text(file, 1, true)) {
		RETURN_THROWS();
	}
	credentials = firstmod_credentials_new(return_value);
	credentials->pkcs12_file = firstmod_copy(file);
	credentials->passphrase = firstmod_copy(passphrase);
}
/* }}} */

/* {{{ Credentials of a key in a token (or another store), named by URI. */
PHP_METHOD(Cvssl_Credentials, fromUri)
{
	zend_string *key_uri, *cert = NULL, *pin = NULL;
	firstmod_credentials *credentials;

	ZEND_PARSE_PARAMETERS_START(1, 3)
		Z_PARAM_STR(key_uri)
		Z_PARAM_OPTIONAL
		Z_PARAM_STR_OR_NULL(cert)
		Z_PARAM_STR_OR_NULL(pin)
	ZEND_PARSE_PARAMETERS_END();

	if (!firstmod_check_text(key_uri, 1, true) || !firstmod_check_text(cert, 2, true)) {
		RETURN_THROWS();
	}
	if (pin != NULL && memchr(ZSTR_VAL(pin), '\0', ZSTR_LEN(pin)) != NULL) {
		zend_argument_value_error(3, "must not contain any null bytes");
		RETURN_THROWS();
	}
	credentials = firstmod_credentials_new(return_value);
	credentials->key_uri = firstmod_copy(key_uri);
	credentials->cert_uri = firstmod_copy(cert);
	credentials->pin = firstmod_copy(pin);
}
/* }}} */

/* {{{ Loads the credentials and describes our certificate. */
PHP_METHOD(Cvssl_Credentials, certificate)
{
	char err[512];
	const firstmod_api *api;
	cvssl_options *options;
	cvssl_certificate_info info;
	cvssl_failure failure;
	const char *what = "";
	int rc;

	ZEND_PARSE_PARAMETERS_NONE();

	api = firstmod_library_get(FIRSTMOD_PART_SECOND, err, sizeof(err));
	if (api == NULL) {
		firstmod_throw_load_failure(err);
		RETURN_THROWS();
	}
	options = api->options_new();
	if (options == NULL) {
		firstmod_throw_refused(CVSSL_E_OUT_OF_MEMORY, "");
		RETURN_THROWS();
	}
	rc = firstmod_credentials_apply(api, options, firstmod_credentials_from(Z_OBJ_P(ZEND_THIS)), &what);
	/* A key by URI is opened with the providers of cvssl.openssl_conf. */
	if (rc == CVSSL_OK && FIRSTMOD_G(openssl_conf) != NULL && FIRSTMOD_G(openssl_conf)[0] != '\0'
		&& firstmod_has_key_uri(api)) {
		what = "cvssl.openssl_conf";
		rc = api->options_set_string(options, CVSSL_OPT_OPENSSL_CONF, FIRSTMOD_G(openssl_conf));
	}
	if (rc != CVSSL_OK) {
		api->options_free(options);
		if (rc != FIRSTMOD_THROWN) {
			firstmod_throw_refused(rc, what);
		}
		RETURN_THROWS();
	}

	memset(&info, 0, sizeof(info));
	info.size = sizeof(info);
	memset(&failure, 0, sizeof(failure));
	failure.size = sizeof(failure);
	rc = api->credentials_describe(options, &info, &failure);
	api->options_free(options);
	if (rc != CVSSL_OK) {
		firstmod_throw_failure(&failure);
		RETURN_THROWS();
	}
	if (!firstmod_certificate_object(return_value, &info)) {
		RETURN_THROWS();
	}
}
/* }}} */

/* ---------------------------------------------------------------------- */
/* Options                                                                 */

/* The arguments of Options, as the constructor takes them or unserialize()
 * gives them. */
typedef struct firstmod_options_args {
	zend_string *ca_file;
	zend_string *ca_path;
	zend_string *peer_name;
	double timeout;
	bool timeout_null;
	double connect_timeout;
	bool connect_timeout_null;
	HashTable *pins;
	zend_object *min_version;
	zend_object *reply_end;
	zend_long max_reply_bytes;
	bool resumption;
	bool resumption_null;
	bool unclean_close;
	bool unclean_close_null;
	bool fast_open;
	zend_long expiry_days;
	bool expiry_days_null;
	zend_string *groups;
	bool require_pq;
	zend_object *max_version;
	zend_string *ciphers;
	zend_string *tls13_ciphersuites;
	zend_string *crl_file;
	zend_object *crl_check;
	zend_object *ocsp;
} firstmod_options_args;

/* The constructor's parameters, by position; each is the property of the
 * same name. */
enum {
	FIRSTMOD_OPT_CA_FILE = 1,
	FIRSTMOD_OPT_CA_PATH,
	FIRSTMOD_OPT_PEER_NAME,
	FIRSTMOD_OPT_TIMEOUT,
	FIRSTMOD_OPT_CONNECT_TIMEOUT,
	FIRSTMOD_OPT_PINS,
	FIRSTMOD_OPT_MIN_VERSION,
	FIRSTMOD_OPT_REPLY_END,
	FIRSTMOD_OPT_MAX_REPLY_BYTES,
	FIRSTMOD_OPT_SESSION_RESUMPTION,
	FIRSTMOD_OPT_UNCLEAN_CLOSE,
	FIRSTMOD_OPT_TCP_FAST_OPEN,
	FIRSTMOD_OPT_EXPIRY_WARNING_DAYS,
	FIRSTMOD_OPT_GROUPS,
	FIRSTMOD_OPT_REQUIRE_PQ,
	FIRSTMOD_OPT_MAX_VERSION,
	FIRSTMOD_OPT_CIPHERS,
	FIRSTMOD_OPT_TLS13_CIPHERSUITES,
	FIRSTMOD_OPT_CRL_FILE,
	FIRSTMOD_OPT_CRL_CHECK,
	FIRSTMOD_OPT_OCSP,
	FIRSTMOD_OPT_COUNT = FIRSTMOD_OPT_OCSP
};

static const char *const firstmod_options_names[FIRSTMOD_OPT_COUNT + 1] = {
	NULL, "caFile", "caPath", "peerName", "timeout", "connectTimeout", "pins",
	"minVersion", "replyEnd", "maxReplyBytes", "sessionResumption", "uncleanCloseEndsReply",
	"tcpFastOpen", "expiryWarningDays", "groups", "requirePostQuantum", "maxVersion", "ciphers",
	"tls13Ciphersuites", "crlFile", "crlCheck", "ocsp",
};

#define FIRSTMOD_PIN_FORM "must contain pins of the form \"sha256//<base64 of 32 bytes>\""

/* The constructor's defaults. */
static void firstmod_options_args_init(firstmod_options_args *args)
{
	memset(args, 0, sizeof(*args));
	args->timeout_null = true;
	args->connect_timeout_null = true;
	args->max_reply_bytes = 1048576;
	args->resumption_null = true;
	args->expiry_days_null = true;
}

/* {{{ firstmod_options_refuse
 * Refuses argument arg: as the constructor's argument, or, for unserialized
 * data, as the property it would become. */
static ZEND_COLD void firstmod_options_refuse(bool from_data, zend_class_entry *error_ce, uint32_t arg,
	const char *format, ...)
{
	va_list va;

	va_start(va, format);
	if (!from_data) {
		zend_argument_error_variadic(error_ce, arg, format, va);
	} else {
		char *message = NULL;

		zend_vspprintf(&message, 0, format, va);
		zend_throw_error(error_ce, "Invalid serialization data for %s: $%s %s",
			ZSTR_VAL(firstmod_ce_options->name), firstmod_options_names[arg], message);
		efree(message);
	}
	va_end(va);
}
/* }}} */

/* {{{ firstmod_check_pin
 * "sha256//" and the base64 of a SHA-256 digest, as PHP decodes base64. */
static bool firstmod_check_pin(const zend_string *pin)
{
	static const char prefix[] = "sha256//";
	zend_string *digest;
	bool ok;

	if (ZSTR_LEN(pin) <= sizeof(prefix) - 1 || memcmp(ZSTR_VAL(pin), prefix, sizeof(prefix) - 1) != 0) {
		return false;
	}
	digest = php_base64_decode_ex((const unsigned char *) ZSTR_VAL(pin) + sizeof(prefix) - 1,
		ZSTR_LEN(pin) - (sizeof(prefix) - 1), true);
	if (digest == NULL) {
		return false;
	}
	ok = ZSTR_LEN(digest) == 32;
	zend_string_release(digest);
	return ok;
}
/* }}} */

/* {{{ firstmod_library_takes_pins
 * Whether the library takes each pin, so that PHP refuses at construction
 * what the library would refuse at the exchange (PHP's base64 decoding is
 * the more lenient: it takes missing padding and white space). Each pin is
 * set on its own on scratch options. True when the library cannot be
 * loaded: send() reports that. */
static bool firstmod_library_takes_pins(HashTable *pins)
{
	char err[512];
	const firstmod_api *api;
	cvssl_options *scratch;
	zval *pin;
	bool ok = true;

	if (zend_hash_num_elements(pins) == 0
		|| (api = firstmod_library_get(FIRSTMOD_PART_SECOND, err, sizeof(err))) == NULL
		|| (scratch = api->options_new()) == NULL) {
		return true;
	}
	ZEND_HASH_FOREACH_VAL(pins, pin) {
		ZVAL_DEREF(pin);
		if (api->options_set_string(scratch, CVSSL_OPT_PINS, Z_STRVAL_P(pin)) != CVSSL_OK) {
			ok = false;
			break;
		}
	} ZEND_HASH_FOREACH_END();
	api->options_free(scratch);
	return ok;
}
/* }}} */

/* {{{ firstmod_options_check_pins
 * A list of strings, each one pin that PHP and the library both take. Our
 * own check comes first: it also keeps zero bytes and ";" (which would join
 * two pins into one string) from the library. */
static bool firstmod_options_check_pins(HashTable *pins, bool from_data)
{
	zval *pin;

	ZEND_HASH_FOREACH_VAL(pins, pin) {
		ZVAL_DEREF(pin);
		if (Z_TYPE_P(pin) != IS_STRING) {
			firstmod_options_refuse(from_data, zend_ce_type_error, FIRSTMOD_OPT_PINS,
				"must contain only strings, %s given", zend_zval_type_name(pin));
			return false;
		}
		if (!firstmod_check_pin(Z_STR_P(pin))) {
			firstmod_options_refuse(from_data, zend_ce_value_error, FIRSTMOD_OPT_PINS, FIRSTMOD_PIN_FORM);
			return false;
		}
	} ZEND_HASH_FOREACH_END();
	if (!firstmod_library_takes_pins(pins)) {
		firstmod_options_refuse(from_data, zend_ce_value_error, FIRSTMOD_OPT_PINS, FIRSTMOD_PIN_FORM);
		return false;
	}
	return true;
}
/* }}} */

/* {{{ firstmod_options_check
 * The checks of every Options, however made. */
static bool firstmod_options_check(const firstmod_options_args *args, bool from_data)
{
	const zend_string *texts[] = {args->ca_file, args->ca_path, args->peer_name};
	uint32_t arg;

	for (arg = FIRSTMOD_OPT_CA_FILE; arg <= FIRSTMOD_OPT_PEER_NAME; arg++) {
		const zend_string *text = texts[arg - FIRSTMOD_OPT_CA_FILE];
		const char *problem = text != NULL ? firstmod_text_problem(text, arg != FIRSTMOD_OPT_PEER_NAME) : NULL;

		if (problem != NULL) {
			firstmod_options_refuse(from_data, zend_ce_value_error, arg, "%s", problem);
			return false;
		}
	}
	if (args->crl_file != NULL) {
		const char *problem = firstmod_text_problem(args->crl_file, true);

		if (problem != NULL) {
			firstmod_options_refuse(from_data, zend_ce_value_error, FIRSTMOD_OPT_CRL_FILE, "%s", problem);
			return false;
		}
	}
	if (!args->timeout_null && zend_isnan(args->timeout)) {
		firstmod_options_refuse(from_data, zend_ce_value_error, FIRSTMOD_OPT_TIMEOUT, "must be a number");
		return false;
	}
	if (!args->connect_timeout_null && zend_isnan(args->connect_timeout)) {
		firstmod_options_refuse(from_data, zend_ce_value_error, FIRSTMOD_OPT_CONNECT_TIMEOUT, "must be a number");
		return false;
	}
	if (args->pins != NULL && !firstmod_options_check_pins(args->pins, from_data)) {
		return false;
	}
	if (args->max_reply_bytes < 1) {
		firstmod_options_refuse(from_data, zend_ce_value_error, FIRSTMOD_OPT_MAX_REPLY_BYTES, "must be greater than 0");
		return false;
	}
	if (!args->expiry_days_null && (args->expiry_days < 0 || args->expiry_days > 100000)) {
		firstmod_options_refuse(from_data, zend_ce_value_error, FIRSTMOD_OPT_EXPIRY_WARNING_DAYS,
			"must be between 0 and 100000");
		return false;
	}
	{
		/* OpenSSL's list forms: the library and OpenSSL judge what they name. */
		const zend_string *lists[] = {args->groups, args->ciphers, args->tls13_ciphersuites};
		const uint32_t list_args[] = {FIRSTMOD_OPT_GROUPS, FIRSTMOD_OPT_CIPHERS, FIRSTMOD_OPT_TLS13_CIPHERSUITES};
		size_t i;

		for (i = 0; i < sizeof(lists) / sizeof(lists[0]); i++) {
			const char *problem = lists[i] != NULL ? firstmod_text_problem(lists[i], false) : NULL;

			if (problem != NULL) {
				firstmod_options_refuse(from_data, zend_ce_value_error, list_args[i], "%s", problem);
				return false;
			}
		}
	}
	/* Tls12 is the lower case; an empty range is refused here rather than
	 * at the first exchange. */
	if (args->max_version != NULL
		&& args->max_version == zend_enum_get_case_cstr(firstmod_ce_tls_version, "Tls12")
		&& args->min_version == zend_enum_get_case_cstr(firstmod_ce_tls_version, "Tls13")) {
		firstmod_options_refuse(from_data, zend_ce_value_error, FIRSTMOD_OPT_MAX_VERSION,
			"must not be below $minVersion");
		return false;
	}
	return true;
}
/* }}} */

static void firstmod_set_str_or_null(zend_object *obj, const char *name, zend_string *text)
{
	if (text != NULL) {
		zend_update_property_str(firstmod_ce_options, obj, name, strlen(name), text);
	} else {
		zend_update_property_null(firstmod_ce_options, obj, name, strlen(name));
	}
}

static void firstmod_set_double_or_null(zend_object *obj, const char *name, double value, bool is_null)
{
	if (!is_null) {
		zend_update_property_double(firstmod_ce_options, obj, name, strlen(name), value);
	} else {
		zend_update_property_null(firstmod_ce_options, obj, name, strlen(name));
	}
}

static void firstmod_set_bool_or_null(zend_object *obj, const char *name, bool value, bool is_null)
{
	if (!is_null) {
		zend_update_property_bool(firstmod_ce_options, obj, name, strlen(name), value);
	} else {
		zend_update_property_null(firstmod_ce_options, obj, name, strlen(name));
	}
}

static void firstmod_set_case_or_null(zend_object *obj, const char *name, zend_object *value)
{
	if (value != NULL) {
		firstmod_set_case(firstmod_ce_options, obj, name, value);
	} else {
		zend_update_property_null(firstmod_ce_options, obj, name, strlen(name));
	}
}

/* {{{ firstmod_options_store
 * Sets the properties from checked arguments. Readonly: on an object that
 * has them already, the first fails and nothing changes. */
static void firstmod_options_store(zend_object *obj, const firstmod_options_args *args)
{
	zval pins, *pin;

	firstmod_set_str_or_null(obj, "caFile", args->ca_file);
	if (EG(exception)) {
		return;
	}
	firstmod_set_str_or_null(obj, "caPath", args->ca_path);
	firstmod_set_str_or_null(obj, "peerName", args->peer_name);
	firstmod_set_double_or_null(obj, "timeout", args->timeout, args->timeout_null);
	firstmod_set_double_or_null(obj, "connectTimeout", args->connect_timeout, args->connect_timeout_null);

	/* The pins as a plain list of our own. */
	array_init(&pins);
	if (args->pins != NULL) {
		ZEND_HASH_FOREACH_VAL(args->pins, pin) {
			ZVAL_DEREF(pin);
			Z_ADDREF_P(pin);
			add_next_index_zval(&pins, pin);
		} ZEND_HASH_FOREACH_END();
	}
	firstmod_set(firstmod_ce_options, obj, "pins", &pins);
	zval_ptr_dtor(&pins);

	firstmod_set_case(firstmod_ce_options, obj, "minVersion", args->min_version != NULL
		? args->min_version : zend_enum_get_case_cstr(firstmod_ce_tls_version, "Tls12"));
	firstmod_set_case(firstmod_ce_options, obj, "replyEnd", args->reply_end != NULL
		? args->reply_end : zend_enum_get_case_cstr(firstmod_ce_reply_end, "Close"));
	zend_update_property_long(firstmod_ce_options, obj, ZEND_STRL("maxReplyBytes"), args->max_reply_bytes);
	firstmod_set_bool_or_null(obj, "sessionResumption", args->resumption, args->resumption_null);
	firstmod_set_bool_or_null(obj, "uncleanCloseEndsReply", args->unclean_close, args->unclean_close_null);
	zend_update_property_bool(firstmod_ce_options, obj, ZEND_STRL("tcpFastOpen"), args->fast_open);
	if (args->expiry_days_null) {
		zend_update_property_null(firstmod_ce_options, obj, ZEND_STRL("expiryWarningDays"));
	} else {
		zend_update_property_long(firstmod_ce_options, obj, ZEND_STRL("expiryWarningDays"), args->expiry_days);
	}
	firstmod_set_str_or_null(obj, "groups", args->groups);
	zend_update_property_bool(firstmod_ce_options, obj, ZEND_STRL("requirePostQuantum"), args->require_pq);
	if (args->max_version != NULL) {
		firstmod_set_case(firstmod_ce_options, obj, "maxVersion", args->max_version);
	} else {
		zend_update_property_null(firstmod_ce_options, obj, ZEND_STRL("maxVersion"));
	}
	firstmod_set_str_or_null(obj, "ciphers", args->ciphers);
	firstmod_set_str_or_null(obj, "tls13Ciphersuites", args->tls13_ciphersuites);
	firstmod_set_str_or_null(obj, "crlFile", args->crl_file);
	firstmod_set_case_or_null(obj, "crlCheck", args->crl_check);
	firstmod_set_case_or_null(obj, "ocsp", args->ocsp);
}
/* }}} */

/* {{{ A set of options, checked here; what is left null takes its default when sent. */
PHP_METHOD(Cvssl_Options, __construct)
{
	firstmod_options_args args;

	firstmod_options_args_init(&args);
	ZEND_PARSE_PARAMETERS_START(0, FIRSTMOD_OPT_COUNT)
		Z_PARAM_OPTIONAL
		Z_PARAM_STR_OR_NULL(args.ca_file)
		Z_PARAM_STR_OR_NULL(args.ca_path)
		Z_PARAM_STR_OR_NULL(args.peer_name)
		Z_PARAM_DOUBLE_OR_NULL(args.timeout, args.timeout_null)
		Z_PARAM_DOUBLE_OR_NULL(args.connect_timeout, args.connect_timeout_null)
		Z_PARAM_ARRAY_HT(args.pins)
		Z_PARAM_OBJ_OF_CLASS(args.min_version, firstmod_ce_tls_version)
		Z_PARAM_OBJ_OF_CLASS(args.reply_end, firstmod_ce_reply_end)
		Z_PARAM_LONG(args.max_reply_bytes)
		Z_PARAM_BOOL_OR_NULL(args.resumption, args.resumption_null)
		Z_PARAM_BOOL_OR_NULL(args.unclean_close, args.unclean_close_null)
		Z_PARAM_BOOL(args.fast_open)
		Z_PARAM_LONG_OR_NULL(args.expiry_days, args.expiry_days_null)
		Z_PARAM_STR_OR_NULL(args.groups)
		Z_PARAM_BOOL(args.require_pq)
		Z_PARAM_OBJ_OF_CLASS_OR_NULL(args.max_version, firstmod_ce_tls_version)
		Z_PARAM_STR_OR_NULL(args.ciphers)
		Z_PARAM_STR_OR_NULL(args.tls13_ciphersuites)
		Z_PARAM_STR_OR_NULL(args.crl_file)
		Z_PARAM_OBJ_OF_CLASS_OR_NULL(args.crl_check, firstmod_ce_crl_check)
		Z_PARAM_OBJ_OF_CLASS_OR_NULL(args.ocsp, firstmod_ce_ocsp)
	ZEND_PARSE_PARAMETERS_END();

	if (!firstmod_options_check(&args, false)) {
		RETURN_THROWS();
	}
	firstmod_options_store(Z_OBJ_P(ZEND_THIS), &args);
}
/* }}} */

/* {{{ The properties, by name. */
PHP_METHOD(Cvssl_Options, __serialize)
{
	zend_object *obj = Z_OBJ_P(ZEND_THIS);
	zval rv, *value;
	uint32_t arg;

	ZEND_PARSE_PARAMETERS_NONE();

	array_init_size(return_value, FIRSTMOD_OPT_COUNT);
	for (arg = 1; arg <= FIRSTMOD_OPT_COUNT; arg++) {
		const char *name = firstmod_options_names[arg];

		value = zend_read_property(firstmod_ce_options, obj, name, strlen(name), true, &rv);
		Z_TRY_ADDREF_P(value);
		add_assoc_zval(return_value, name, value);
	}
}
/* }}} */

/* {{{ firstmod_options_take
 * One value of unserialized data into args, if it has the type that the
 * constructor takes (without coercion, but an int for a float). */
static bool firstmod_options_take(firstmod_options_args *args, uint32_t arg, zval *value)
{
	zend_string **texts[] = {&args->ca_file, &args->ca_path, &args->peer_name};
	const char *expected;

	switch (arg) {
	case FIRSTMOD_OPT_CA_FILE:
	case FIRSTMOD_OPT_CA_PATH:
	case FIRSTMOD_OPT_PEER_NAME:
		expected = "?string";
		if (Z_TYPE_P(value) == IS_NULL || Z_TYPE_P(value) == IS_STRING) {
			*texts[arg - FIRSTMOD_OPT_CA_FILE] = Z_TYPE_P(value) == IS_STRING ? Z_STR_P(value) : NULL;
			return true;
		}
		break;
	case FIRSTMOD_OPT_TIMEOUT:
	case FIRSTMOD_OPT_CONNECT_TIMEOUT: {
		double *seconds = arg == FIRSTMOD_OPT_TIMEOUT ? &args->timeout : &args->connect_timeout;
		bool *is_null = arg == FIRSTMOD_OPT_TIMEOUT ? &args->timeout_null : &args->connect_timeout_null;

		expected = "?float";
		if (Z_TYPE_P(value) == IS_NULL || Z_TYPE_P(value) == IS_DOUBLE || Z_TYPE_P(value) == IS_LONG) {
			*is_null = Z_TYPE_P(value) == IS_NULL;
			*seconds = Z_TYPE_P(value) == IS_NULL ? 0 : zval_get_double(value);
			return true;
		}
		break;
	}
	case FIRSTMOD_OPT_PINS:
		expected = "array";
		if (Z_TYPE_P(value) == IS_ARRAY) {
			args->pins = Z_ARRVAL_P(value);
			return true;
		}
		break;
	case FIRSTMOD_OPT_MIN_VERSION:
	case FIRSTMOD_OPT_REPLY_END: {
		zend_class_entry *ce = arg == FIRSTMOD_OPT_MIN_VERSION ? firstmod_ce_tls_version : firstmod_ce_reply_end;

		expected = ZSTR_VAL(ce->name);
		if (Z_TYPE_P(value) == IS_OBJECT && Z_OBJCE_P(value) == ce) {
			*(arg == FIRSTMOD_OPT_MIN_VERSION ? &args->min_version : &args->reply_end) = Z_OBJ_P(value);
			return true;
		}
		break;
	}
	case FIRSTMOD_OPT_MAX_REPLY_BYTES:
		expected = "int";
		if (Z_TYPE_P(value) == IS_LONG) {
			args->max_reply_bytes = Z_LVAL_P(value);
			return true;
		}
		break;
	case FIRSTMOD_OPT_EXPIRY_WARNING_DAYS:
		expected = "?int";
		if (Z_TYPE_P(value) == IS_NULL || Z_TYPE_P(value) == IS_LONG) {
			args->expiry_days_null = Z_TYPE_P(value) == IS_NULL;
			args->expiry_days = Z_TYPE_P(value) == IS_LONG ? Z_LVAL_P(value) : 0;
			return true;
		}
		break;
	case FIRSTMOD_OPT_TCP_FAST_OPEN:
	case FIRSTMOD_OPT_REQUIRE_PQ:
		expected = "bool";
		if (Z_TYPE_P(value) == IS_TRUE || Z_TYPE_P(value) == IS_FALSE) {
			*(arg == FIRSTMOD_OPT_TCP_FAST_OPEN ? &args->fast_open : &args->require_pq) = Z_TYPE_P(value) == IS_TRUE;
			return true;
		}
		break;
	case FIRSTMOD_OPT_GROUPS:
	case FIRSTMOD_OPT_CIPHERS:
	case FIRSTMOD_OPT_TLS13_CIPHERSUITES: {
		zend_string **list = arg == FIRSTMOD_OPT_GROUPS ? &args->groups
			: arg == FIRSTMOD_OPT_CIPHERS ? &args->ciphers : &args->tls13_ciphersuites;

		expected = "?string";
		if (Z_TYPE_P(value) == IS_NULL || Z_TYPE_P(value) == IS_STRING) {
			*list = Z_TYPE_P(value) == IS_STRING ? Z_STR_P(value) : NULL;
			return true;
		}
		break;
	}
	case FIRSTMOD_OPT_CRL_FILE:
		expected = "?string";
		if (Z_TYPE_P(value) == IS_NULL || Z_TYPE_P(value) == IS_STRING) {
			args->crl_file = Z_TYPE_P(value) == IS_STRING ? Z_STR_P(value) : NULL;
			return true;
		}
		break;
	case FIRSTMOD_OPT_CRL_CHECK:
	case FIRSTMOD_OPT_OCSP: {
		zend_class_entry *ce = arg == FIRSTMOD_OPT_CRL_CHECK ? firstmod_ce_crl_check : firstmod_ce_ocsp;

		expected = arg == FIRSTMOD_OPT_CRL_CHECK ? "?Cvssl\\CrlCheck" : "?Cvssl\\Ocsp";
		if (Z_TYPE_P(value) == IS_NULL || (Z_TYPE_P(value) == IS_OBJECT && Z_OBJCE_P(value) == ce)) {
			*(arg == FIRSTMOD_OPT_CRL_CHECK ? &args->crl_check : &args->ocsp) =
				Z_TYPE_P(value) == IS_OBJECT ? Z_OBJ_P(value) : NULL;
			return true;
		}
		break;
	}
	case FIRSTMOD_OPT_MAX_VERSION:
		expected = "?Cvssl\\TlsVersion";
		if (Z_TYPE_P(value) == IS_NULL
			|| (Z_TYPE_P(value) == IS_OBJECT && Z_OBJCE_P(value) == firstmod_ce_tls_version)) {
			args->max_version = Z_TYPE_P(value) == IS_OBJECT ? Z_OBJ_P(value) : NULL;
			return true;
		}
		break;
	default: {
		bool *flag = arg == FIRSTMOD_OPT_SESSION_RESUMPTION ? &args->resumption : &args->unclean_close;
		bool *is_null = arg == FIRSTMOD_OPT_SESSION_RESUMPTION ? &args->resumption_null : &args->unclean_close_null;

		expected = "?bool";
		if (Z_TYPE_P(value) == IS_NULL || Z_TYPE_P(value) == IS_TRUE || Z_TYPE_P(value) == IS_FALSE) {
			*is_null = Z_TYPE_P(value) == IS_NULL;
			*flag = Z_TYPE_P(value) == IS_TRUE;
			return true;
		}
		break;
	}
	}
	firstmod_options_refuse(true, zend_ce_type_error, arg, "must be of type %s, %s given",
		expected, zend_zval_type_name(value));
	return false;
}
/* }}} */

/* {{{ firstmod_options_from_data
 * Unserialized data into args: only the properties of Options, each at most
 * once (an array has each key once); those missing take the constructor's
 * defaults. */
static bool firstmod_options_from_data(HashTable *data, firstmod_options_args *args)
{
	zend_string *key;
	zval *value;

	ZEND_HASH_FOREACH_STR_KEY_VAL(data, key, value) {
		uint32_t arg = 0, i;

		for (i = 1; key != NULL && arg == 0 && i <= FIRSTMOD_OPT_COUNT; i++) {
			if (zend_string_equals_cstr(key, firstmod_options_names[i], strlen(firstmod_options_names[i]))) {
				arg = i;
			}
		}
		if (arg == 0) {
			zend_value_error("Invalid serialization data for %s: it holds an unknown property",
				ZSTR_VAL(firstmod_ce_options->name));
			return false;
		}
		ZVAL_DEREF(value);
		if (!firstmod_options_take(args, arg, value)) {
			return false;
		}
	} ZEND_HASH_FOREACH_END();
	return true;
}
/* }}} */

/* {{{ Options from serialized data, checked as the constructor checks its arguments. */
PHP_METHOD(Cvssl_Options, __unserialize)
{
	HashTable *data;
	firstmod_options_args args;

	ZEND_PARSE_PARAMETERS_START(1, 1)
		Z_PARAM_ARRAY_HT(data)
	ZEND_PARSE_PARAMETERS_END();

	firstmod_options_args_init(&args);
	if (!firstmod_options_from_data(data, &args) || !firstmod_options_check(&args, true)) {
		RETURN_THROWS();
	}
	firstmod_options_store(Z_OBJ_P(ZEND_THIS), &args);
}
/* }}} */

/* ---------------------------------------------------------------------- */
/* Client                                                                  */

typedef struct firstmod_client {
	zend_object *credentials;
	zend_object *options;     /* NULL: the defaults and the ini settings */
	/* The library's options, made at the first exchange and kept. */
	cvssl_options *built;
	/* The time limit follows default_socket_timeout, which may change
	 * between two exchanges. */
	bool default_timeout;
	/* Told the replies' warnings: an object with warning(), or a callable;
	 * UNDEF for none. */
	zval logger;
	bool logger_is_object;
	/* The credentials as the list of those loaded knows them (0: not yet). */
	zend_ulong seen_key;
	zend_object std;
} firstmod_client;

static firstmod_client *firstmod_client_from(zend_object *obj)
{
	return (firstmod_client *) ((char *) obj - XtOffsetOf(firstmod_client, std));
}

static zend_object *firstmod_client_create(zend_class_entry *ce)
{
	firstmod_client *client = zend_object_alloc(sizeof(*client), ce);

	zend_object_std_init(&client->std, ce);
	object_properties_init(&client->std, ce);
	client->std.handlers = &firstmod_client_handlers;
	ZVAL_UNDEF(&client->logger);
	return &client->std;
}

static void firstmod_client_reset(firstmod_client *client)
{
	if (client->built != NULL) {
		/* Options exist only where the library was loaded, and it stays
		 * loaded in this thread. */
		FIRSTMOD_G(api).options_free(client->built);
		client->built = NULL;
	}
	if (client->credentials != NULL) {
		OBJ_RELEASE(client->credentials);
		client->credentials = NULL;
	}
	if (client->options != NULL) {
		OBJ_RELEASE(client->options);
		client->options = NULL;
	}
	zval_ptr_dtor(&client->logger);
	ZVAL_UNDEF(&client->logger);
	client->seen_key = 0;
}

/* The logger may hold the client (a closure that uses it): the cycle
 * collector must see it. */
static HashTable *firstmod_client_get_gc(zend_object *obj, zval **table, int *n)
{
	firstmod_client *client = firstmod_client_from(obj);

	*table = Z_ISUNDEF(client->logger) ? NULL : &client->logger;
	*n = Z_ISUNDEF(client->logger) ? 0 : 1;
	return zend_std_get_properties(obj);
}

static void firstmod_client_free(zend_object *obj)
{
	firstmod_client_reset(firstmod_client_from(obj));
	zend_object_std_dtor(obj);
}

/* {{{ firstmod_ms
 * Seconds as whole milliseconds, rounded up so that a short limit is not
 * zero; negative means no limit. */
static long firstmod_ms(double seconds)
{
	double ms;

	if (seconds < 0) {
		return -1;
	}
	ms = ceil(seconds * 1000.0);
	return ms >= (double) INT_MAX ? INT_MAX : (long) ms;
}
/* }}} */

/* A property of an Options object, or NULL when it is not set. */
static zval *firstmod_option(zend_object *options, const char *name, zval *rv)
{
	zval *value = zend_read_property(firstmod_ce_options, options, name, strlen(name), true, rv);

	return value != NULL && !Z_ISUNDEF_P(value) && Z_TYPE_P(value) != IS_NULL ? value : NULL;
}

/* A text property of Options, or NULL when it is null. */
static const char *firstmod_option_text(zend_object *set, const char *name, zval *rv)
{
	zval *value = firstmod_option(set, name, rv);

	return value != NULL && Z_TYPE_P(value) == IS_STRING ? Z_STRVAL_P(value) : NULL;
}

/* The value of a backed enum property of Options, or -1 when it is null. */
static zend_long firstmod_option_case_value(zend_object *set, const char *name)
{
	zval rv, *value = firstmod_option(set, name, &rv);

	if (value == NULL || Z_TYPE_P(value) != IS_OBJECT) {
		return -1;
	}
	value = zend_enum_fetch_case_value(Z_OBJ_P(value));
	return Z_TYPE_P(value) == IS_LONG ? Z_LVAL_P(value) : -1;
}

/* {{{ firstmod_client_apply_options
 * What an Options object sets beside the trust and resumption. */
static int firstmod_client_apply_options(const firstmod_api *api, cvssl_options *options,
	firstmod_client *client, const char **what)
{
	zend_object *set = client->options;
	zval rv, *value;
	const char *text;
	int rc = CVSSL_OK;

	if ((text = firstmod_option_text(set, "peerName", &rv)) != NULL) {
		*what = "peerName";
		rc = api->options_set_string(options, CVSSL_OPT_PEER_NAME, text);
	}
	if (rc == CVSSL_OK && (value = firstmod_option(set, "timeout", &rv)) != NULL
		&& Z_TYPE_P(value) == IS_DOUBLE) {
		*what = "timeout";
		client->default_timeout = false;
		rc = api->options_set_long(options, CVSSL_OPT_TIMEOUT_MS, firstmod_ms(Z_DVAL_P(value)));
	}
	if (rc == CVSSL_OK && (value = firstmod_option(set, "connectTimeout", &rv)) != NULL
		&& Z_TYPE_P(value) == IS_DOUBLE) {
		*what = "connectTimeout";
		rc = api->options_set_long(options, CVSSL_OPT_CONNECT_TIMEOUT_MS, firstmod_ms(Z_DVAL_P(value)));
	}
	if (rc == CVSSL_OK && (value = firstmod_option(set, "pins", &rv)) != NULL
		&& Z_TYPE_P(value) == IS_ARRAY && zend_hash_num_elements(Z_ARRVAL_P(value)) > 0) {
		zend_string *glue = zend_string_init(";", 1, 0);
		zval joined;

		php_implode(glue, Z_ARRVAL_P(value), &joined);
		zend_string_release(glue);
		*what = "pins";
		rc = api->options_set_string(options, CVSSL_OPT_PINS, Z_STRVAL(joined));
		zval_ptr_dtor(&joined);
	}
	if (rc == CVSSL_OK && (value = firstmod_option(set, "minVersion", &rv)) != NULL
		&& Z_TYPE_P(value) == IS_OBJECT) {
		*what = "minVersion";
		rc = api->options_set_long(options, CVSSL_OPT_MIN_TLS_VERSION,
			Z_OBJ_P(value) == zend_enum_get_case_cstr(firstmod_ce_tls_version, "Tls13")
				? CVSSL_TLS_1_3 : CVSSL_TLS_1_2);
	}
	if (rc == CVSSL_OK && (value = firstmod_option(set, "replyEnd", &rv)) != NULL
		&& Z_TYPE_P(value) == IS_OBJECT) {
		*what = "replyEnd";
		rc = api->options_set_long(options, CVSSL_OPT_REPLY_END,
			Z_OBJ_P(value) == zend_enum_get_case_cstr(firstmod_ce_reply_end, "FirstRead")
				? CVSSL_REPLY_END_FIRST_READ : CVSSL_REPLY_END_CLOSE);
	}
	if (rc == CVSSL_OK && (value = firstmod_option(set, "maxReplyBytes", &rv)) != NULL
		&& Z_TYPE_P(value) == IS_LONG) {
		*what = "maxReplyBytes";
		rc = api->options_set_long(options, CVSSL_OPT_MAX_REPLY_BYTES, (long) Z_LVAL_P(value));
	}
	/* Set only when asked for: off is the library's default, and a library
	 * from before the option would refuse it. */
	if (rc == CVSSL_OK && (value = firstmod_option(set, "uncleanCloseEndsReply", &rv)) != NULL
		&& Z_TYPE_P(value) == IS_TRUE) {
		*what = "uncleanCloseEndsReply";
		rc = api->options_set_long(options, CVSSL_OPT_UNCLEAN_CLOSE_ENDS_REPLY, 1);
	}
	/* The same: a library from before 3.2 would refuse it, and says so. */
	if (rc == CVSSL_OK && (value = firstmod_option(set, "tcpFastOpen", &rv)) != NULL
		&& Z_TYPE_P(value) == IS_TRUE) {
		*what = "tcpFastOpen";
		rc = api->options_set_long(options, CVSSL_OPT_TCP_FAST_OPEN, 1);
	}
	/* The same for the TLS policy (libcvssl 3.2): each only when given. */
	if (rc == CVSSL_OK && (text = firstmod_option_text(set, "groups", &rv)) != NULL) {
		*what = "groups";
		rc = api->options_set_string(options, CVSSL_OPT_GROUPS, text);
	}
	if (rc == CVSSL_OK && (value = firstmod_option(set, "requirePostQuantum", &rv)) != NULL
		&& Z_TYPE_P(value) == IS_TRUE) {
		*what = "requirePostQuantum";
		rc = api->options_set_long(options, CVSSL_OPT_REQUIRE_PQ_GROUP, 1);
	}
	if (rc == CVSSL_OK && (value = firstmod_option(set, "maxVersion", &rv)) != NULL
		&& Z_TYPE_P(value) == IS_OBJECT) {
		*what = "maxVersion";
		rc = api->options_set_long(options, CVSSL_OPT_MAX_TLS_VERSION,
			Z_OBJ_P(value) == zend_enum_get_case_cstr(firstmod_ce_tls_version, "Tls13")
				? CVSSL_TLS_1_3 : CVSSL_TLS_1_2);
	}
	if (rc == CVSSL_OK && (text = firstmod_option_text(set, "ciphers", &rv)) != NULL) {
		*what = "ciphers";
		rc = api->options_set_string(options, CVSSL_OPT_CIPHERS, text);
	}
	if (rc == CVSSL_OK && (text = firstmod_option_text(set, "tls13Ciphersuites", &rv)) != NULL) {
		*what = "tls13Ciphersuites";
		rc = api->options_set_string(options, CVSSL_OPT_TLS13_CIPHERSUITES, text);
	}
	return rc;
}
/* }}} */

/* {{{ firstmod_client_build
 * The library's options for this client: credentials, then Options, with
 * the ini settings for what they leave open. NULL with an exception thrown
 * when the library refuses one. */
static cvssl_options *firstmod_client_build(const firstmod_api *api, firstmod_client *client)
{
	cvssl_options *options;
	const char *what = "";
	const char *ca_file = NULL, *ca_path = NULL, *crl_file = NULL;
	int resumption = -1;
	zend_long expiry_days = -1, crl_check = -1, ocsp = -1;
	zval rv_file, rv_path, rv_crl, rv, *value;
	int rc;

	options = api->options_new();
	if (options == NULL) {
		firstmod_throw_refused(CVSSL_E_OUT_OF_MEMORY, "");
		return NULL;
	}
	rc = firstmod_credentials_apply(api, options, firstmod_credentials_from(client->credentials), &what);

	client->default_timeout = true;
	if (client->options != NULL) {
		ca_file = firstmod_option_text(client->options, "caFile", &rv_file);
		ca_path = firstmod_option_text(client->options, "caPath", &rv_path);
		if ((value = firstmod_option(client->options, "sessionResumption", &rv)) != NULL) {
			resumption = Z_TYPE_P(value) == IS_TRUE ? 1 : 0;
		}
		if ((value = firstmod_option(client->options, "expiryWarningDays", &rv)) != NULL
			&& Z_TYPE_P(value) == IS_LONG) {
			expiry_days = Z_LVAL_P(value);
		}
		crl_file = firstmod_option_text(client->options, "crlFile", &rv_crl);
		crl_check = firstmod_option_case_value(client->options, "crlCheck");
		ocsp = firstmod_option_case_value(client->options, "ocsp");
		if (rc == CVSSL_OK) {
			rc = firstmod_client_apply_options(api, options, client, &what);
		}
	}
	if (rc == CVSSL_OK) {
		rc = firstmod_options_apply_ini(api, options, ca_file, ca_path, resumption, expiry_days,
			crl_file, crl_check, ocsp, &what);
	}
	if (rc != CVSSL_OK) {
		api->options_free(options);
		if (rc != FIRSTMOD_THROWN) {
			firstmod_throw_refused(rc, what);
		}
		return NULL;
	}
	return options;
}
/* }}} */

/* Whether value is an object with a method warning(). */
static bool firstmod_has_warning_method(zval *value)
{
	return Z_TYPE_P(value) == IS_OBJECT
		&& zend_hash_str_exists(&Z_OBJCE_P(value)->function_table, ZEND_STRL("warning"));
}

/* {{{ A client with these credentials and options. */
PHP_METHOD(Cvssl_Client, __construct)
{
	zend_object *credentials, *options = NULL;
	zval *logger = NULL;
	bool logger_is_object = false;
	firstmod_client *client = firstmod_client_from(Z_OBJ_P(ZEND_THIS));

	ZEND_PARSE_PARAMETERS_START(1, 3)
		Z_PARAM_OBJ_OF_CLASS(credentials, firstmod_ce_credentials)
		Z_PARAM_OPTIONAL
		Z_PARAM_OBJ_OF_CLASS_OR_NULL(options, firstmod_ce_options)
		Z_PARAM_ZVAL_OR_NULL(logger)
	ZEND_PARSE_PARAMETERS_END();

	/* An object with warning() is a logger even where it is callable too. */
	if (logger != NULL) {
		logger_is_object = firstmod_has_warning_method(logger);
		if (!logger_is_object && !zend_is_callable(logger, 0, NULL)) {
			zend_argument_type_error(3, "must be a callable or an object with a warning() method, %s given",
				zend_zval_type_name(logger));
			RETURN_THROWS();
		}
	}

	firstmod_client_reset(client);
	if (logger != NULL) {
		ZVAL_COPY(&client->logger, logger);
		client->logger_is_object = logger_is_object;
	}
	GC_ADDREF(credentials);
	client->credentials = credentials;
	if (options != NULL) {
		GC_ADDREF(options);
		client->options = options;
	}
}
/* }}} */

/* {{{ firstmod_reply_text
 * A text of the reply that a newer library gives: "" without it. */
static void firstmod_reply_text(zend_object *obj, const char *name, cvssl_reply_text_fn get,
	const cvssl_reply *reply)
{
	const char *text = get != NULL ? get(reply) : NULL;

	firstmod_set_text(firstmod_ce_reply, obj, name, text != NULL ? text : "", text != NULL ? strlen(text) : 0);
}
/* }}} */

/* {{{ firstmod_reply_chain
 * The server's chain, leaf first: the leaf is the reply's peerCertificate
 * (already described); the others are described from their DER. A library
 * without chains gives the leaf alone. False with an exception pending
 * when a date cannot be made. */
static bool firstmod_reply_chain(zval *out, const firstmod_api *api, const cvssl_reply *reply, zval *leaf)
{
	size_t count = 0, i;

	if (api->reply_peer_chain_count != NULL && api->reply_peer_chain_certificate != NULL
		&& api->certificate_describe != NULL) {
		count = api->reply_peer_chain_count(reply);
	}
	array_init_size(out, count > 0 ? (uint32_t) MIN(count, 16) : 1);
	Z_ADDREF_P(leaf);
	add_next_index_zval(out, leaf);
	for (i = 1; i < count; i++) {
		cvssl_certificate_info info;
		size_t len = 0;
		const unsigned char *der = api->reply_peer_chain_certificate(reply, i, &len);
		zval certificate;

		memset(&info, 0, sizeof(info));
		info.size = sizeof(info);
		if (der == NULL || api->certificate_describe(der, len, &info) != CVSSL_OK) {
			continue;
		}
		if (!firstmod_certificate_object(&certificate, &info)) {
			zval_ptr_dtor(out);
			ZVAL_NULL(out);
			return false;
		}
		add_next_index_zval(out, &certificate);
	}
	return true;
}
/* }}} */

/* {{{ firstmod_reply_warnings */
static void firstmod_reply_warnings(zval *out, const firstmod_api *api, const cvssl_reply *reply)
{
	size_t count = api->reply_warning_count != NULL && api->reply_warning != NULL
		? api->reply_warning_count(reply) : 0;
	size_t i;

	array_init_size(out, (uint32_t) MIN(count, 64));
	for (i = 0; i < count; i++) {
		const char *text = api->reply_warning(reply, i);

		if (text != NULL) {
			add_next_index_string(out, text);
		}
	}
}
/* }}} */

/* {{{ firstmod_reply_object
 * A Reply from the library's. False when none can be made: with problem
 * filled in when the server's certificate cannot be described, with an
 * exception pending when its dates cannot be made. */
static bool firstmod_reply_object(zval *out, const firstmod_api *api, const cvssl_reply *reply,
	cvssl_failure *problem)
{
	const unsigned char *bytes;
	const char *text;
	size_t len = 0;
	cvssl_certificate_info info;
	zend_object *obj;
	zval certificate, extra;
	bool made;

	memset(&info, 0, sizeof(info));
	info.size = sizeof(info);
	/* The certificate as the handshake parsed it: parsing its DER again
	 * would cost more than the rest of a resumed transaction's work here. */
	if (api->reply_peer_certificate_info(reply, &info) != CVSSL_OK) {
		firstmod_failure_make(problem, CVSSL_E_INTERNAL, CVSSL_PHASE_REPLY,
			"The server's certificate cannot be described");
		/* The server replied, so it had the whole request: not one to
		 * repeat blindly. Its reply is kept as the partial body. */
		problem->request_sent = CVSSL_REQUEST_ALL;
		problem->may_have_arrived = 1;
		problem->partial_reply = api->reply_body(reply, &problem->partial_reply_len);
		return false;
	}
	if (!firstmod_certificate_object(&certificate, &info)) {
		return false;
	}

	object_init_ex(out, firstmod_ce_reply);
	obj = Z_OBJ_P(out);
	len = 0;
	bytes = api->reply_body(reply, &len);
	if (bytes == NULL) {
		bytes = (const unsigned char *) "";
		len = 0;
	}
	firstmod_set_text(firstmod_ce_reply, obj, "body", (const char *) bytes, len);
	text = api->reply_protocol(reply);
	firstmod_set_text(firstmod_ce_reply, obj, "protocol", text != NULL ? text : "", text != NULL ? strlen(text) : 0);
	text = api->reply_cipher(reply);
	firstmod_set_text(firstmod_ce_reply, obj, "cipher", text != NULL ? text : "", text != NULL ? strlen(text) : 0);
	zend_update_property_bool(firstmod_ce_reply, obj, ZEND_STRL("resumed"), api->reply_resumed(reply) != 0);
	zend_update_property_double(firstmod_ce_reply, obj, ZEND_STRL("seconds"), api->reply_seconds(reply));
	/* A library from before cvssl_reply_clean_close() cannot tell: no
	 * close_notify is claimed. */
	zend_update_property_bool(firstmod_ce_reply, obj, ZEND_STRL("cleanClose"),
		api->reply_clean_close != NULL && api->reply_clean_close(reply) != 0);
	firstmod_set(firstmod_ce_reply, obj, "peerCertificate", &certificate);

	/* A library from before 3.2 has no timings: -1.0 for the phases, and its
	 * seconds as the total. */
	if (api->reply_timings != NULL) {
		cvssl_timings timings;

		memset(&timings, 0, sizeof(timings));
		timings.size = sizeof(timings);
		if (api->reply_timings(reply, &timings) == CVSSL_OK) {
			firstmod_timings_object(&extra, &timings);
		} else {
			firstmod_timings_object(&extra, NULL);
		}
	} else {
		firstmod_timings_object(&extra, NULL);
		zend_update_property_double(firstmod_ce_timings, Z_OBJ(extra), ZEND_STRL("total"),
			api->reply_seconds(reply));
	}
	firstmod_set(firstmod_ce_reply, obj, "timings", &extra);
	zval_ptr_dtor(&extra);
	firstmod_reply_text(obj, "address", api->reply_address, reply);
	firstmod_reply_text(obj, "group", api->reply_group, reply);
	{
		/* A library without revocation checks asked for no staple. */
		zend_object *status = NULL;

		zend_enum_get_case_by_value(&status, firstmod_ce_ocsp_status,
			api->reply_ocsp_status != NULL ? api->reply_ocsp_status(reply) : CVSSL_OCSP_STATUS_NONE,
			NULL, true);
		if (status == NULL) {
			status = zend_enum_get_case_cstr(firstmod_ce_ocsp_status, "None");
		}
		firstmod_set_case(firstmod_ce_reply, obj, "ocspStatus", status);
	}
	firstmod_reply_warnings(&extra, api, reply);
	firstmod_set(firstmod_ce_reply, obj, "warnings", &extra);
	zval_ptr_dtor(&extra);

	made = firstmod_reply_chain(&extra, api, reply, &certificate);
	zval_ptr_dtor(&certificate);
	if (!made) {
		zval_ptr_dtor(out);
		ZVAL_NULL(out);
		return false;
	}
	firstmod_set(firstmod_ce_reply, obj, "peerChain", &extra);
	zval_ptr_dtor(&extra);
	return true;
}
/* }}} */

/* ---------------------------------------------------------------------- */
/* The credentials loaded, and the logger                                  */

/* How long a warning is not told again for the same credentials, and how
 * long the description of credentials is kept before it is made again. */
#define FIRSTMOD_TELL_EVERY 3600

/* FNV-1a over a text, with its length, so that no two sequences of texts
 * give the same input. */
static zend_ulong firstmod_hash_text(zend_ulong hash, const zend_string *text)
{
	const unsigned char *p;
	size_t i, len = text != NULL ? ZSTR_LEN(text) : 0;

	for (i = 0; i < sizeof(len); i++) {
		hash = (hash ^ ((len >> (8 * i)) & 0xff)) * (zend_ulong) 1099511628211ULL;
	}
	p = text != NULL ? (const unsigned char *) ZSTR_VAL(text) : NULL;
	for (i = 0; i < len; i++) {
		hash = (hash ^ p[i]) * (zend_ulong) 1099511628211ULL;
	}
	return hash;
}

/* What tells credentials from others: their paths or texts (a digest of
 * texts, never the texts; the pass-phrase is no part of it). */
static zend_ulong firstmod_credentials_key(const firstmod_credentials *c)
{
	zend_ulong hash = (zend_ulong) 14695981039346656037ULL;

	hash = firstmod_hash_text(hash, c->cert_file);
	hash = firstmod_hash_text(hash, c->key_file);
	hash = firstmod_hash_text(hash, c->pkcs12_file);
	hash = firstmod_hash_text(hash, c->cert_pem);
	hash = firstmod_hash_text(hash, c->key_pem);
	hash = firstmod_hash_text(hash, c->key_uri);
	hash = firstmod_hash_text(hash, c->cert_uri);
	return hash != 0 ? hash : 1;
}

/* The entry of key in the list, or NULL. */
static firstmod_seen *firstmod_seen_find(zend_ulong key)
{
	size_t i;

	for (i = 0; i < FIRSTMOD_SEEN_CREDENTIALS; i++) {
		if (FIRSTMOD_G(seen)[i].key == key) {
			return &FIRSTMOD_G(seen)[i];
		}
	}
	return NULL;
}

/* A new entry for key: a free one, or the one described longest ago. */
static firstmod_seen *firstmod_seen_add(zend_ulong key, const firstmod_credentials *c)
{
	firstmod_seen *seen = &FIRSTMOD_G(seen)[0];
	const zend_string *source = c->cert_file != NULL ? c->cert_file
		: c->pkcs12_file != NULL ? c->pkcs12_file : c->key_uri;
	size_t i;

	for (i = 1; i < FIRSTMOD_SEEN_CREDENTIALS && seen->key != 0; i++) {
		if (FIRSTMOD_G(seen)[i].key == 0 || FIRSTMOD_G(seen)[i].described < seen->described) {
			seen = &FIRSTMOD_G(seen)[i];
		}
	}
	memset(seen, 0, sizeof(*seen));
	seen->key = key;
	/* A key's URI without its query, where a PIN may be (pin-value). */
	snprintf(seen->source, sizeof(seen->source), "%.*s",
		source == NULL ? 8 : (int) (source == c->key_uri ? strcspn(ZSTR_VAL(source), "?") : ZSTR_LEN(source)),
		source != NULL ? ZSTR_VAL(source) : "PEM text");
	return seen;
}

/* {{{ firstmod_client_note_credentials
 * Puts the client's credentials into the list of those loaded, described
 * (subject, end of validity) once an hour at most: loading them once more
 * is the price, paid once per process and credentials, not per call. */
static void firstmod_client_note_credentials(const firstmod_api *api, firstmod_client *client)
{
	const firstmod_credentials *credentials = firstmod_credentials_from(client->credentials);
	firstmod_seen *seen;
	cvssl_certificate_info info;
	cvssl_failure failure;
	time_t now = time(NULL);

	client->seen_key = firstmod_credentials_key(credentials);
	seen = firstmod_seen_find(client->seen_key);
	if (seen == NULL) {
		seen = firstmod_seen_add(client->seen_key, credentials);
	} else if (now - seen->described < FIRSTMOD_TELL_EVERY) {
		return;
	}
	seen->described = now;
	memset(&info, 0, sizeof(info));
	info.size = sizeof(info);
	memset(&failure, 0, sizeof(failure));
	failure.size = sizeof(failure);
	if (api->credentials_describe(client->built, &info, &failure) == CVSSL_OK) {
		snprintf(seen->subject, sizeof(seen->subject), "%.*s", (int) FIRSTMOD_FIELD_LEN(info.subject), info.subject);
		seen->not_after = info.not_after;
	} else {
		seen->subject[0] = '\0';
	}
}
/* }}} */

/* {{{ firstmod_info_credentials */
void firstmod_info_credentials(void)
{
	size_t i;

	for (i = 0; i < FIRSTMOD_SEEN_CREDENTIALS; i++) {
		const firstmod_seen *seen = &FIRSTMOD_G(seen)[i];
		char text[512], date[32];
		time_t not_after;
		struct tm tm;

		if (seen->key == 0) {
			continue;
		}
		if (seen->subject[0] == '\0') {
			snprintf(text, sizeof(text), "%s: cannot be loaded", seen->source);
		} else {
			not_after = (time_t) seen->not_after;
			if (gmtime_r(&not_after, &tm) == NULL || strftime(date, sizeof(date), "%Y-%m-%d %H:%M UTC", &tm) == 0) {
				snprintf(date, sizeof(date), "%lld", seen->not_after);
			}
			snprintf(text, sizeof(text), "%s (%s), valid until %s", seen->subject, seen->source, date);
		}
		php_info_print_table_row(2, "Credentials loaded", text);
	}
}
/* }}} */

/* {{{ firstmod_warning_key
 * What a warning is about, without its count of days: the text up to
 * " expire", or all of it. */
static zend_ulong firstmod_warning_key(const zend_string *warning)
{
	const char *end = php_memnstr(ZSTR_VAL(warning), " expire", sizeof(" expire") - 1,
		ZSTR_VAL(warning) + ZSTR_LEN(warning));
	zend_string *what = zend_string_init(ZSTR_VAL(warning),
		end != NULL ? (size_t) (end - ZSTR_VAL(warning)) : ZSTR_LEN(warning), 0);
	zend_ulong key = firstmod_hash_text((zend_ulong) 14695981039346656037ULL, what);

	zend_string_release(what);
	return key != 0 ? key : 1;
}
/* }}} */

/* {{{ firstmod_should_tell
 * Whether the logger is to be told warning now for these credentials (and
 * notes that it is). */
static bool firstmod_should_tell(firstmod_client *client, const zend_string *warning, time_t now)
{
	firstmod_seen *seen = firstmod_seen_find(client->seen_key);
	zend_ulong what = firstmod_warning_key(warning);
	firstmod_told *slot = NULL;
	size_t i;

	if (seen == NULL) {
		/* Pushed out of the list by others meanwhile: back in, described
		 * again at the next Client. */
		seen = firstmod_seen_add(client->seen_key, firstmod_credentials_from(client->credentials));
	}
	for (i = 0; i < FIRSTMOD_TOLD_WARNINGS; i++) {
		firstmod_told *told = &seen->told[i];

		if (told->what == what) {
			if (now - told->when < FIRSTMOD_TELL_EVERY) {
				return false;
			}
			slot = told;
			break;
		}
		if (slot == NULL || told->what == 0 || (slot->what != 0 && told->when < slot->when)) {
			slot = told;
		}
	}
	slot->what = what;
	slot->when = now;
	return true;
}
/* }}} */

/* {{{ firstmod_tell_logger
 * Tells the client's logger the warnings of reply (a Reply object) that it
 * was not told within the hour, with the host and port in the context. A
 * logger that throws does not take the reply away: its exception becomes
 * a PHP warning. */
static void firstmod_tell_logger(firstmod_client *client, zval *reply, const char *host, zend_long port)
{
	zval rv, *warnings, *warning, args[2], retval;
	time_t now;

	if (Z_ISUNDEF(client->logger) || Z_TYPE_P(reply) != IS_OBJECT) {
		return;
	}
	warnings = zend_read_property(firstmod_ce_reply, Z_OBJ_P(reply), ZEND_STRL("warnings"), true, &rv);
	if (warnings == NULL || Z_TYPE_P(warnings) != IS_ARRAY || zend_hash_num_elements(Z_ARRVAL_P(warnings)) == 0) {
		return;
	}
	now = time(NULL);
	ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(warnings), warning) {
		if (Z_TYPE_P(warning) != IS_STRING || !firstmod_should_tell(client, Z_STR_P(warning), now)) {
			continue;
		}
		ZVAL_COPY(&args[0], warning);
		array_init_size(&args[1], 2);
		add_assoc_string(&args[1], "host", host);
		add_assoc_long(&args[1], "port", port);
		ZVAL_UNDEF(&retval);
		if (client->logger_is_object) {
			zend_call_method(Z_OBJ(client->logger), Z_OBJCE(client->logger), NULL, ZEND_STRL("warning"),
				&retval, 2, &args[0], &args[1]);
		} else {
			call_user_function(NULL, NULL, &client->logger, &retval, 2, args);
		}
		zval_ptr_dtor(&retval);
		zval_ptr_dtor(&args[0]);
		zval_ptr_dtor(&args[1]);
		if (EG(exception)) {
			zend_object *thrown = EG(exception);
			zval message_rv, *message;

			GC_ADDREF(thrown);
			zend_clear_exception();
			message = zend_read_property(thrown->ce, thrown, ZEND_STRL("message"), true, &message_rv);
			php_error_docref(NULL, E_WARNING, "The logger threw %s: %s", ZSTR_VAL(thrown->ce->name),
				message != NULL && Z_TYPE_P(message) == IS_STRING ? Z_STRVAL_P(message) : "");
			OBJ_RELEASE(thrown);
			break;
		}
	} ZEND_HASH_FOREACH_END();
}
/* }}} */

/* {{{ firstmod_throw_too_old
 * The library that was loaded is older than the functions that method
 * (of Client) needs, which came with 3.2. */
static void firstmod_throw_too_old(const firstmod_api *api, const char *method)
{
	firstmod_throw_version_needed(api, firstmod_ce_client, method, "3.2");
}
/* }}} */

/* What a method of Client needs of the library beyond single exchanges. */
typedef enum firstmod_need {
	FIRSTMOD_NEED_SEND,
	FIRSTMOD_NEED_BATCH,
	FIRSTMOD_NEED_DIAGNOSE
} firstmod_need;

/* {{{ firstmod_client_prepare
 * The library's functions (with those that need asks for) and this
 * client's options, made at its first use, with the time limit that
 * default_socket_timeout gives now where the Options leave it to that.
 * NULL with an exception thrown when the library cannot be loaded, lacks
 * the functions needed, or refuses an option. The functions are checked
 * before the options are made: a library that lacks them is refused
 * before any of it is called. */
static const firstmod_api *firstmod_client_prepare(firstmod_client *client, firstmod_need need)
{
	char err[512];
	const firstmod_api *api;
	int rc;

	if (client->credentials == NULL) {
		zend_throw_error(NULL, "%s was not constructed", ZSTR_VAL(firstmod_ce_client->name));
		return NULL;
	}
	api = firstmod_library_get(FIRSTMOD_PART_SECOND, err, sizeof(err));
	if (api == NULL) {
		firstmod_throw_load_failure(err);
		return NULL;
	}
	if (need == FIRSTMOD_NEED_BATCH && (api->multi_new == NULL || api->multi_free == NULL
		|| api->multi_add == NULL || api->multi_run == NULL || api->multi_result == NULL)) {
		firstmod_throw_too_old(api, "sendAll");
		return NULL;
	}
	if (need == FIRSTMOD_NEED_DIAGNOSE && (api->diagnose == NULL || api->diagnosis_count == NULL
		|| api->diagnosis_finding == NULL || api->diagnosis_ok == NULL || api->diagnosis_free == NULL)) {
		firstmod_throw_too_old(api, "diagnose");
		return NULL;
	}
	if (client->built == NULL) {
		client->built = firstmod_client_build(api, client);
		if (client->built == NULL) {
			return NULL;
		}
		firstmod_client_note_credentials(api, client);
	}
	if (client->default_timeout) {
		rc = api->options_set_long(client->built, CVSSL_OPT_TIMEOUT_MS, firstmod_timeout_ms());
		if (rc != CVSSL_OK) {
			firstmod_throw_refused(rc, "timeout");
			return NULL;
		}
	}
	return api;
}
/* }}} */

/* {{{ One exchange with host:port. */
PHP_METHOD(Cvssl_Client, send)
{
	zend_string *request, *host;
	zend_long port;
	firstmod_client *client = firstmod_client_from(Z_OBJ_P(ZEND_THIS));
	const firstmod_api *api;
	cvssl_reply *reply = NULL;
	cvssl_failure failure;
	bool made;
	int rc;

	ZEND_PARSE_PARAMETERS_START(3, 3)
		Z_PARAM_STR(request)
		Z_PARAM_STR(host)
		Z_PARAM_LONG(port)
	ZEND_PARSE_PARAMETERS_END();

	if (!firstmod_check_text(host, 2, false)) {
		RETURN_THROWS();
	}
	if (port < 1 || port > 65535) {
		zend_argument_value_error(3, "must be between 1 and 65535");
		RETURN_THROWS();
	}
	api = firstmod_client_prepare(client, FIRSTMOD_NEED_SEND);
	if (api == NULL) {
		RETURN_THROWS();
	}

	memset(&failure, 0, sizeof(failure));
	failure.size = sizeof(failure);
	rc = api->send(client->built, ZSTR_VAL(host), (int) port, ZSTR_VAL(request), ZSTR_LEN(request),
		&reply, &failure);
	if (rc != CVSSL_OK) {
		firstmod_failure_delivery(api, &failure);
		firstmod_throw_failure(&failure);
		RETURN_THROWS();
	}
	made = firstmod_reply_object(return_value, api, reply, &failure);
	if (!made && !EG(exception)) {
		firstmod_throw_failure(&failure);
	}
	api->reply_free(reply);
	if (!made) {
		RETURN_THROWS();
	}
	firstmod_tell_logger(client, return_value, ZSTR_VAL(host), port);
}
/* }}} */

/* {{{ Batches: Client::sendAll()
 *
 * Every item is checked and copied before anything is sent, so that a bad
 * one (or a generator that throws) leaves nothing half done. The result
 * array is made first, with each key of $items in its order and null as
 * its value; the outcomes fill it in the same order, which is also the
 * order of the library's indexes. */

#define FIRSTMOD_BATCH_MAX_IN_FLIGHT 1024

/* One exchange of a batch, checked: our own references to its texts. */
typedef struct firstmod_batch_item {
	zend_string *request;
	zend_string *host;
	int port;
} firstmod_batch_item;

typedef struct firstmod_batch {
	zval results;                /* key => null, then key => Reply or Failure */
	firstmod_batch_item *items;  /* in the order of results */
	uint32_t count;
	uint32_t size;
} firstmod_batch;

static void firstmod_batch_init(firstmod_batch *batch)
{
	memset(batch, 0, sizeof(*batch));
	array_init(&batch->results);
}

static void firstmod_batch_destroy(firstmod_batch *batch)
{
	uint32_t i;

	for (i = 0; i < batch->count; i++) {
		zend_string_release(batch->items[i].request);
		zend_string_release(batch->items[i].host);
	}
	if (batch->items != NULL) {
		efree(batch->items);
	}
	zval_ptr_dtor(&batch->results);
	memset(batch, 0, sizeof(*batch));
}

/* How an item's key shows in a message: 3, or "name" (cut if long). */
static void firstmod_batch_key_text(const zval *key, char *buf, size_t size)
{
	if (Z_TYPE_P(key) == IS_LONG) {
		snprintf(buf, size, ZEND_LONG_FMT, Z_LVAL_P(key));
	} else {
		snprintf(buf, size, "\"%.*s\"", (int) MIN(Z_STRLEN_P(key), 40), Z_STRVAL_P(key));
	}
}

/* {{{ firstmod_batch_fields
 * The request, host and port of an item: [request, host, port], or exactly
 * the keys request, host and port. False for any other shape. */
static bool firstmod_batch_fields(HashTable *item, zval *fields[3])
{
	static const char *const names[3] = {"request", "host", "port"};
	uint32_t i;

	if (zend_hash_num_elements(item) != 3) {
		return false;
	}
	for (i = 0; i < 3 && (fields[i] = zend_hash_index_find(item, i)) != NULL; i++) {
	}
	if (i < 3) {
		for (i = 0; i < 3; i++) {
			if ((fields[i] = zend_hash_str_find(item, names[i], strlen(names[i]))) == NULL) {
				return false;
			}
		}
	}
	for (i = 0; i < 3; i++) {
		ZVAL_DEREF(fields[i]);
	}
	return true;
}
/* }}} */

/* {{{ firstmod_batch_check
 * The values of an item, of exactly the types that send() takes (an item
 * is data, not an argument: nothing is converted). False with an error
 * thrown that names the item. */
static bool firstmod_batch_check(zval *fields[3], const char *name)
{
	const char *problem;

	if (Z_TYPE_P(fields[0]) != IS_STRING) {
		zend_argument_type_error(1, "item %s ($request) must be of type string, %s given",
			name, zend_zval_type_name(fields[0]));
		return false;
	}
	if (Z_TYPE_P(fields[1]) != IS_STRING) {
		zend_argument_type_error(1, "item %s ($host) must be of type string, %s given",
			name, zend_zval_type_name(fields[1]));
		return false;
	}
	if ((problem = firstmod_text_problem(Z_STR_P(fields[1]), false)) != NULL) {
		zend_argument_value_error(1, "item %s ($host) %s", name, problem);
		return false;
	}
	if (Z_TYPE_P(fields[2]) != IS_LONG) {
		zend_argument_type_error(1, "item %s ($port) must be of type int, %s given",
			name, zend_zval_type_name(fields[2]));
		return false;
	}
	if (Z_LVAL_P(fields[2]) < 1 || Z_LVAL_P(fields[2]) > 65535) {
		zend_argument_value_error(1, "item %s ($port) must be between 1 and 65535", name);
		return false;
	}
	return true;
}
/* }}} */

/* {{{ firstmod_batch_take
 * One item of $items, under its key: checked and kept. A string key that
 * is a decimal integer becomes that integer, as in any PHP array; a key
 * that came before (only a generator can repeat one) is refused, since one
 * of the two outcomes would be lost. False with an error thrown. */
static bool firstmod_batch_take(firstmod_batch *batch, zval *key, zval *item)
{
	char name[64];
	zval *fields[3], placeholder, *added;
	zend_ulong index;
	firstmod_batch_item *kept;

	ZVAL_DEREF(key);
	ZVAL_DEREF(item);
	if (Z_TYPE_P(key) != IS_LONG && Z_TYPE_P(key) != IS_STRING) {
		zend_argument_type_error(1, "must have keys of type int or string, %s given", zend_zval_type_name(key));
		return false;
	}
	firstmod_batch_key_text(key, name, sizeof(name));
	if (Z_TYPE_P(item) != IS_ARRAY) {
		zend_argument_type_error(1, "item %s must be of type array, %s given", name, zend_zval_type_name(item));
		return false;
	}
	if (!firstmod_batch_fields(Z_ARRVAL_P(item), fields)) {
		zend_argument_value_error(1, "item %s must be [request, host, port] or have exactly the keys "
			"request, host and port", name);
		return false;
	}
	if (!firstmod_batch_check(fields, name)) {
		return false;
	}

	ZVAL_NULL(&placeholder);
	if (Z_TYPE_P(key) == IS_LONG) {
		added = zend_hash_index_add(Z_ARRVAL(batch->results), (zend_ulong) Z_LVAL_P(key), &placeholder);
	} else if (ZEND_HANDLE_NUMERIC_STR(Z_STRVAL_P(key), Z_STRLEN_P(key), index)) {
		added = zend_hash_index_add(Z_ARRVAL(batch->results), index, &placeholder);
	} else {
		added = zend_hash_add(Z_ARRVAL(batch->results), Z_STR_P(key), &placeholder);
	}
	if (added == NULL) {
		zend_argument_value_error(1, "must not repeat a key, but item %s came twice", name);
		return false;
	}

	if (batch->count == batch->size) {
		batch->size = batch->size == 0 ? 8 : batch->size * 2;
		batch->items = safe_erealloc(batch->items, batch->size, sizeof(*batch->items), 0);
	}
	kept = &batch->items[batch->count++];
	kept->request = zend_string_copy(Z_STR_P(fields[0]));
	kept->host = zend_string_copy(Z_STR_P(fields[1]));
	kept->port = (int) Z_LVAL_P(fields[2]);
	return true;
}
/* }}} */

/* {{{ firstmod_batch_take_current
 * spl_iterator_apply()'s step: the iterator's current item. An iterator
 * without keys numbers its items from 0. */
static int firstmod_batch_take_current(zend_object_iterator *iter, void *puser)
{
	firstmod_batch *batch = puser;
	zval *item = iter->funcs->get_current_data(iter);
	zval key;
	bool ok;

	if (EG(exception) || item == NULL) {
		return ZEND_HASH_APPLY_STOP;
	}
	if (iter->funcs->get_current_key != NULL) {
		iter->funcs->get_current_key(iter, &key);
		if (EG(exception)) {
			zval_ptr_dtor(&key);
			return ZEND_HASH_APPLY_STOP;
		}
	} else {
		ZVAL_LONG(&key, batch->count);
	}
	ok = firstmod_batch_take(batch, &key, item);
	zval_ptr_dtor(&key);
	return ok ? ZEND_HASH_APPLY_KEEP : ZEND_HASH_APPLY_STOP;
}
/* }}} */

/* {{{ firstmod_batch_collect
 * Every item of an array or Traversable; false with an exception pending. */
static bool firstmod_batch_collect(firstmod_batch *batch, zval *items)
{
	if (Z_TYPE_P(items) == IS_ARRAY) {
		zend_ulong h;
		zend_string *str;
		zval *item, key;

		ZEND_HASH_FOREACH_KEY_VAL(Z_ARRVAL_P(items), h, str, item) {
			if (str != NULL) {
				ZVAL_STR(&key, str);
			} else {
				ZVAL_LONG(&key, (zend_long) h);
			}
			if (!firstmod_batch_take(batch, &key, item)) {
				return false;
			}
		} ZEND_HASH_FOREACH_END();
		return true;
	}
	spl_iterator_apply(items, firstmod_batch_take_current, batch);
	return !EG(exception);
}
/* }}} */

/* {{{ firstmod_throw_batch_refused
 * The library could not take or run the batch as a whole. */
static void firstmod_throw_batch_refused(int code)
{
	cvssl_failure failure;
	char message[128];

	if (code == CVSSL_E_OUT_OF_MEMORY) {
		snprintf(message, sizeof(message), "Out of memory for the batch");
	} else {
		snprintf(message, sizeof(message), "libcvssl refused the batch (code %d)", code);
	}
	firstmod_failure_make(&failure, code, CVSSL_PHASE_NONE, message);
	firstmod_throw_failure(&failure);
}
/* }}} */

/* {{{ firstmod_batch_outcome
 * The Reply or Failure of the exchange at index, into out, made as send()
 * makes them; false with an exception pending when neither can be made. */
static bool firstmod_batch_outcome(const firstmod_api *api, const cvssl_multi *multi, size_t index, zval *out)
{
	const cvssl_reply *reply = NULL;
	cvssl_failure failure;

	memset(&failure, 0, sizeof(failure));
	failure.size = sizeof(failure);
	if (api->multi_result(multi, index, &reply, &failure) == CVSSL_OK) {
		if (firstmod_reply_object(out, api, reply, &failure)) {
			return true;
		}
		if (EG(exception)) {
			return false;
		}
	} else {
		firstmod_failure_delivery(api, &failure);
	}
	firstmod_failure_object(out, &failure);
	return true;
}
/* }}} */

/* {{{ firstmod_batch_run
 * Runs the batch with options and puts each outcome into its place; false
 * with an exception thrown when the library cannot run it. */
static bool firstmod_batch_run(const firstmod_api *api, firstmod_client *client, firstmod_batch *batch,
	int timeout_ms, int max_in_flight)
{
	const cvssl_options *options = client->built;
	cvssl_multi *multi = api->multi_new();
	int rc = CVSSL_OK;
	size_t index = 0;
	uint32_t i;
	zval *slot;
	bool ok = true;

	if (multi == NULL) {
		firstmod_throw_batch_refused(CVSSL_E_OUT_OF_MEMORY);
		return false;
	}
	/* The same options every time, unchanged: the library makes its
	 * settings of them once for the whole batch. */
	for (i = 0; rc == CVSSL_OK && i < batch->count; i++) {
		const firstmod_batch_item *item = &batch->items[i];

		rc = api->multi_add(multi, options, ZSTR_VAL(item->host), item->port,
			ZSTR_VAL(item->request), ZSTR_LEN(item->request), NULL);
	}
	if (rc == CVSSL_OK) {
		rc = api->multi_run(multi, timeout_ms, max_in_flight);
	}
	if (rc != CVSSL_OK) {
		api->multi_free(multi);
		firstmod_throw_batch_refused(rc);
		return false;
	}
	ZEND_HASH_FOREACH_VAL(Z_ARRVAL(batch->results), slot) {
		if (!firstmod_batch_outcome(api, multi, index, slot)) {
			ok = false;
			break;
		}
		firstmod_tell_logger(client, slot, ZSTR_VAL(batch->items[index].host), batch->items[index].port);
		index++;
	} ZEND_HASH_FOREACH_END();
	api->multi_free(multi);
	return ok;
}
/* }}} */

/* {{{ Many exchanges at once: a Reply or a Failure for each item, under its key. */
PHP_METHOD(Cvssl_Client, sendAll)
{
	zval *items;
	zend_long concurrency = 32;
	double timeout = 0;
	bool timeout_null = true;
	firstmod_client *client = firstmod_client_from(Z_OBJ_P(ZEND_THIS));
	const firstmod_api *api;
	firstmod_batch batch;

	ZEND_PARSE_PARAMETERS_START(1, 3)
		Z_PARAM_ITERABLE(items)
		Z_PARAM_OPTIONAL
		Z_PARAM_LONG(concurrency)
		Z_PARAM_DOUBLE_OR_NULL(timeout, timeout_null)
	ZEND_PARSE_PARAMETERS_END();

	if (concurrency < 1 || concurrency > FIRSTMOD_BATCH_MAX_IN_FLIGHT) {
		zend_argument_value_error(2, "must be between 1 and %d", FIRSTMOD_BATCH_MAX_IN_FLIGHT);
		RETURN_THROWS();
	}
	/* NAN fails the comparison too. */
	if (!timeout_null && !(timeout >= 0)) {
		zend_argument_value_error(3, "must be null or greater than or equal to 0");
		RETURN_THROWS();
	}

	firstmod_batch_init(&batch);
	if (!firstmod_batch_collect(&batch, items)) {
		firstmod_batch_destroy(&batch);
		RETURN_THROWS();
	}
	if (batch.count > 0) {
		api = firstmod_client_prepare(client, FIRSTMOD_NEED_BATCH);
		if (api == NULL || !firstmod_batch_run(api, client, &batch,
				timeout_null ? -1 : (int) firstmod_ms(timeout), (int) concurrency)) {
			firstmod_batch_destroy(&batch);
			RETURN_THROWS();
		}
	}
	RETVAL_COPY(&batch.results);
	firstmod_batch_destroy(&batch);
}
/* }}} */

/* {{{ Diagnoses: Client::diagnose() */

/* {{{ firstmod_finding_object
 * The Finding for one of the library's findings. A code that a newer
 * library added shows as FindingCode::Unknown, a severity it added as
 * Severity::Warning (it needs attention; whether a transaction would
 * fail is the Diagnosis's ok()), each with the library's texts. */
static void firstmod_finding_object(zval *out, const cvssl_finding *finding)
{
	zend_object *obj, *code = NULL, *severity = NULL;

	object_init_ex(out, firstmod_ce_finding);
	obj = Z_OBJ_P(out);
	/* 0 is Unknown's own value, never a code of the library. */
	if (finding->code != 0) {
		zend_enum_get_case_by_value(&code, firstmod_ce_finding_code, finding->code, NULL, true);
	}
	if (code == NULL) {
		code = zend_enum_get_case_cstr(firstmod_ce_finding_code, "Unknown");
	}
	zend_enum_get_case_by_value(&severity, firstmod_ce_severity, finding->severity, NULL, true);
	if (severity == NULL) {
		severity = zend_enum_get_case_cstr(firstmod_ce_severity, "Warning");
	}
	firstmod_set_case(firstmod_ce_finding, obj, "code", code);
	firstmod_set_case(firstmod_ce_finding, obj, "severity", severity);
	firstmod_set_text(firstmod_ce_finding, obj, "check", finding->check, FIRSTMOD_FIELD_LEN(finding->check));
	firstmod_set_text(firstmod_ce_finding, obj, "message",
		finding->message, FIRSTMOD_FIELD_LEN(finding->message));
	firstmod_set_text(firstmod_ce_finding, obj, "remedy", finding->remedy, FIRSTMOD_FIELD_LEN(finding->remedy));
}
/* }}} */

/* {{{ firstmod_diagnosis_object
 * The Diagnosis for the library's: its findings in their order, and its
 * verdict. */
static void firstmod_diagnosis_object(zval *out, const firstmod_api *api, const cvssl_diagnosis *diagnosis)
{
	size_t count = api->diagnosis_count(diagnosis);
	zval findings, item;
	size_t i;

	array_init_size(&findings, (uint32_t) MIN(count, (size_t) UINT32_MAX));
	for (i = 0; i < count; i++) {
		cvssl_finding finding;

		memset(&finding, 0, sizeof(finding));
		finding.size = sizeof(finding);
		/* Only an index past the end is refused, and none is asked for. */
		if (api->diagnosis_finding(diagnosis, i, &finding) != CVSSL_OK) {
			continue;
		}
		firstmod_finding_object(&item, &finding);
		zend_hash_next_index_insert_new(Z_ARRVAL(findings), &item);
	}
	object_init_ex(out, firstmod_ce_diagnosis);
	firstmod_set(firstmod_ce_diagnosis, Z_OBJ_P(out), "findings", &findings);
	zval_ptr_dtor(&findings);
	zend_update_property_bool(firstmod_ce_diagnosis, Z_OBJ_P(out), ZEND_STRL("wouldSucceed"),
		api->diagnosis_ok(diagnosis) != 0);
}
/* }}} */

/* {{{ firstmod_throw_diagnosis_failure
 * A diagnosis that could not run: the library's code, as send() would
 * throw it. */
static void firstmod_throw_diagnosis_failure(int code, const char *host, zend_long port)
{
	cvssl_failure failure;
	char message[512];
	int phase = CVSSL_PHASE_NONE;

	switch (code) {
	case CVSSL_E_OUT_OF_MEMORY:
		snprintf(message, sizeof(message), "Out of memory for the diagnosis of %s:" ZEND_LONG_FMT, host, port);
		break;
	case CVSSL_E_LIBRARY:
		phase = CVSSL_PHASE_LOAD;
		snprintf(message, sizeof(message), "The TLS library could not be set up to diagnose %s:" ZEND_LONG_FMT,
			host, port);
		break;
	case CVSSL_E_BAD_OPTION:
		snprintf(message, sizeof(message), "libcvssl refused to diagnose %s:" ZEND_LONG_FMT, host, port);
		break;
	default:
		snprintf(message, sizeof(message), "The diagnosis of %s:" ZEND_LONG_FMT " failed (libcvssl error %d)",
			host, port, code);
		break;
	}
	firstmod_failure_make(&failure, code, phase, message);
	firstmod_throw_failure(&failure);
}
/* }}} */

/* {{{ What send() to host:port would meet, without sending anything. */
PHP_METHOD(Cvssl_Client, diagnose)
{
	zend_string *host;
	zend_long port;
	firstmod_client *client = firstmod_client_from(Z_OBJ_P(ZEND_THIS));
	const firstmod_api *api;
	cvssl_diagnosis *diagnosis = NULL;
	int rc;

	ZEND_PARSE_PARAMETERS_START(2, 2)
		Z_PARAM_STR(host)
		Z_PARAM_LONG(port)
	ZEND_PARSE_PARAMETERS_END();

	if (!firstmod_check_text(host, 1, false)) {
		RETURN_THROWS();
	}
	if (port < 1 || port > 65535) {
		zend_argument_value_error(2, "must be between 1 and 65535");
		RETURN_THROWS();
	}
	api = firstmod_client_prepare(client, FIRSTMOD_NEED_DIAGNOSE);
	if (api == NULL) {
		RETURN_THROWS();
	}
	rc = api->diagnose(client->built, ZSTR_VAL(host), (int) port, &diagnosis);
	if (rc != CVSSL_OK || diagnosis == NULL) {
		api->diagnosis_free(diagnosis);
		firstmod_throw_diagnosis_failure(rc != CVSSL_OK ? rc : CVSSL_E_INTERNAL, ZSTR_VAL(host), port);
		RETURN_THROWS();
	}
	firstmod_diagnosis_object(return_value, api, diagnosis);
	api->diagnosis_free(diagnosis);
}
/* }}} */

/* {{{ Whether a transaction would succeed. */
PHP_METHOD(Cvssl_Diagnosis, ok)
{
	zval rv, *value;

	ZEND_PARSE_PARAMETERS_NONE();

	value = zend_read_property(firstmod_ce_diagnosis, Z_OBJ_P(ZEND_THIS), ZEND_STRL("wouldSucceed"), false, &rv);
	if (EG(exception)) {
		RETURN_THROWS();
	}
	RETURN_BOOL(Z_TYPE_P(value) == IS_TRUE);
}
/* }}} */

/* }}} */

/* {{{ Made only by this extension. */
PHP_METHOD(Cvssl_CertificateInfo, __construct)
{
	ZEND_PARSE_PARAMETERS_NONE();
}

PHP_METHOD(Cvssl_Reply, __construct)
{
	ZEND_PARSE_PARAMETERS_NONE();
}

PHP_METHOD(Cvssl_Timings, __construct)
{
	ZEND_PARSE_PARAMETERS_NONE();
}

PHP_METHOD(Cvssl_Failure, __construct)
{
	ZEND_PARSE_PARAMETERS_NONE();
}

PHP_METHOD(Cvssl_Finding, __construct)
{
	ZEND_PARSE_PARAMETERS_NONE();
}

PHP_METHOD(Cvssl_Diagnosis, __construct)
{
	ZEND_PARSE_PARAMETERS_NONE();
}
/* }}} */

/* {{{ Whether the server may have received and acted on the request. */
PHP_METHOD(Cvssl_Failure, requestMayHaveArrived)
{
	zval rv, *value;

	ZEND_PARSE_PARAMETERS_NONE();

	value = zend_read_property(firstmod_ce_failure, Z_OBJ_P(ZEND_THIS), ZEND_STRL("mayHaveArrived"), false, &rv);
	if (EG(exception)) {
		RETURN_THROWS();
	}
	RETURN_BOOL(Z_TYPE_P(value) == IS_TRUE);
}
/* }}} */

/* {{{ PHP_MINIT_FUNCTION
 * The object handlers of Credentials and Client, whose objects keep C data;
 * the classes are registered by then. */
PHP_MINIT_FUNCTION(cvssl_classes)
{
	/* Neither copied nor cloned: a copy of the key text or pass-phrase
	 * would be one more to wipe, and one the script could reach. */
	firstmod_ce_credentials->create_object = firstmod_credentials_create;
	memcpy(&firstmod_credentials_handlers, zend_get_std_object_handlers(), sizeof(zend_object_handlers));
	firstmod_credentials_handlers.offset = XtOffsetOf(firstmod_credentials, std);
	firstmod_credentials_handlers.free_obj = firstmod_credentials_free;
	firstmod_credentials_handlers.clone_obj = NULL;

	firstmod_ce_client->create_object = firstmod_client_create;
	memcpy(&firstmod_client_handlers, zend_get_std_object_handlers(), sizeof(zend_object_handlers));
	firstmod_client_handlers.offset = XtOffsetOf(firstmod_client, std);
	firstmod_client_handlers.free_obj = firstmod_client_free;
	firstmod_client_handlers.get_gc = firstmod_client_get_gc;
	firstmod_client_handlers.clone_obj = NULL;

	return SUCCESS;
}
/* }}} */
