/* This is a generated file, edit the .stub.php file instead.
 * Stub hash: f6b346f3bdca0345df0fefeb3b0c9b96d62fcf25 */

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_send_stg, 0, 4, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, request, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, certKeyFile, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, host, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, port, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_Cvssl_last_error, 0, 0, Cvssl\\Failure, 1)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_class_Cvssl_Credentials___construct, 0, 0, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Cvssl_Credentials_fromPemFile, 0, 1, Cvssl\\Credentials, 0)
	ZEND_ARG_TYPE_INFO(0, certFile, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, keyFile, IS_STRING, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, passphrase, IS_STRING, 1, "null")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Cvssl_Credentials_fromPem, 0, 1, Cvssl\\Credentials, 0)
	ZEND_ARG_TYPE_INFO(0, certPem, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, keyPem, IS_STRING, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, passphrase, IS_STRING, 1, "null")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Cvssl_Credentials_fromPkcs12File, 0, 1, Cvssl\\Credentials, 0)
	ZEND_ARG_TYPE_INFO(0, file, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, passphrase, IS_STRING, 1, "null")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Cvssl_Credentials_fromUri, 0, 1, Cvssl\\Credentials, 0)
	ZEND_ARG_TYPE_INFO(0, keyUri, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, certUriOrFile, IS_STRING, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, pin, IS_STRING, 1, "null")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Cvssl_Credentials_certificate, 0, 0, Cvssl\\CertificateInfo, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_class_Cvssl_Options___construct, 0, 0, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, caFile, IS_STRING, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, caPath, IS_STRING, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, peerName, IS_STRING, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, timeout, IS_DOUBLE, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, connectTimeout, IS_DOUBLE, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, pins, IS_ARRAY, 0, "[]")
	ZEND_ARG_OBJ_INFO_WITH_DEFAULT_VALUE(0, minVersion, Cvssl\\TlsVersion, 0, "Cvssl\\TlsVersion::Tls12")
	ZEND_ARG_OBJ_INFO_WITH_DEFAULT_VALUE(0, replyEnd, Cvssl\\ReplyEnd, 0, "Cvssl\\ReplyEnd::Close")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, maxReplyBytes, IS_LONG, 0, "1048576")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, sessionResumption, _IS_BOOL, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, uncleanCloseEndsReply, _IS_BOOL, 1, "false")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, tcpFastOpen, _IS_BOOL, 0, "false")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, expiryWarningDays, IS_LONG, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, groups, IS_STRING, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, requirePostQuantum, _IS_BOOL, 0, "false")
	ZEND_ARG_OBJ_INFO_WITH_DEFAULT_VALUE(0, maxVersion, Cvssl\\TlsVersion, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, ciphers, IS_STRING, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, tls13Ciphersuites, IS_STRING, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, crlFile, IS_STRING, 1, "null")
	ZEND_ARG_OBJ_INFO_WITH_DEFAULT_VALUE(0, crlCheck, Cvssl\\CrlCheck, 1, "null")
	ZEND_ARG_OBJ_INFO_WITH_DEFAULT_VALUE(0, ocsp, Cvssl\\Ocsp, 1, "null")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Cvssl_Options___serialize, 0, 0, IS_ARRAY, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Cvssl_Options___unserialize, 0, 1, IS_VOID, 0)
	ZEND_ARG_TYPE_INFO(0, data, IS_ARRAY, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_class_Cvssl_Client___construct, 0, 0, 1)
	ZEND_ARG_OBJ_INFO(0, credentials, Cvssl\\Credentials, 0)
	ZEND_ARG_OBJ_INFO_WITH_DEFAULT_VALUE(0, options, Cvssl\\Options, 1, "null")
	ZEND_ARG_TYPE_MASK(0, logger, MAY_BE_OBJECT|MAY_BE_CALLABLE|MAY_BE_NULL, "null")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Cvssl_Client_send, 0, 3, Cvssl\\Reply, 0)
	ZEND_ARG_TYPE_INFO(0, request, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, host, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, port, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Cvssl_Client_sendAll, 0, 1, IS_ARRAY, 0)
	ZEND_ARG_OBJ_TYPE_MASK(0, items, Traversable, MAY_BE_ARRAY, NULL)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, concurrency, IS_LONG, 0, "32")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, timeout, IS_DOUBLE, 1, "null")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_Cvssl_Client_diagnose, 0, 2, Cvssl\\Diagnosis, 0)
	ZEND_ARG_TYPE_INFO(0, host, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, port, IS_LONG, 0)
ZEND_END_ARG_INFO()

#define arginfo_class_Cvssl_CertificateInfo___construct arginfo_class_Cvssl_Credentials___construct

#define arginfo_class_Cvssl_Timings___construct arginfo_class_Cvssl_Credentials___construct

#define arginfo_class_Cvssl_Reply___construct arginfo_class_Cvssl_Credentials___construct

#define arginfo_class_Cvssl_Failure___construct arginfo_class_Cvssl_Credentials___construct

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Cvssl_Failure_requestMayHaveArrived, 0, 0, _IS_BOOL, 0)
ZEND_END_ARG_INFO()

#define arginfo_class_Cvssl_Finding___construct arginfo_class_Cvssl_Credentials___construct

#define arginfo_class_Cvssl_Diagnosis___construct arginfo_class_Cvssl_Credentials___construct

#define arginfo_class_Cvssl_Diagnosis_ok arginfo_class_Cvssl_Failure_requestMayHaveArrived


ZEND_FUNCTION(send_stg);
/* The underscore after Cvssl takes the place of the namespace separator, which a C symbol cannot
   contain. The ext_functions table maps this symbol to the PHP name Cvssl\last_error. The declared
   return type is a nullable Cvssl\Failure, so callers must be ready for null. */
ZEND_FUNCTION(Cvssl_last_error);
/* ZEND_METHOD joins class and method into one C symbol, so the body must be defined with the same
   pair of names or the extension will not link. A body is needed even for a private constructor,
   because the method table stores its address. */
ZEND_METHOD(Cvssl_Credentials, __construct);
/* This factory and the three after it are registered as static, so their bodies run without a
   $this object and have to produce the Cvssl\Credentials instance they return. The constructor is
   private, which leaves PHP code with these factories in place of new. */
ZEND_METHOD(Cvssl_Credentials, fromPemFile);
ZEND_METHOD(Cvssl_Credentials, fromPem);
ZEND_METHOD(Cvssl_Credentials, fromPkcs12File);
ZEND_METHOD(Cvssl_Credentials, fromUri);
/* An instance method, unlike the factories above it. Its declared return type is a non-null
   Cvssl\CertificateInfo, so a body that cannot supply one has to throw rather than return null. */
ZEND_METHOD(Cvssl_Credentials, certificate);
/* Named arguments make the default strings in the arginfo matter at run time. For new
   Options(minVersion: TlsVersion::Tls13) the engine fills the six skipped parameters before
   minVersion from those strings: null for the first five and [] for pins. The body must use the
   same defaults for trailing arguments that are not passed at all. */
ZEND_METHOD(Cvssl_Options, __construct);
/* Returns the array that __unserialize later receives, so the two bodies have to agree on its keys
   and value types. Changing one alone breaks objects that are already stored in serialized form. */
ZEND_METHOD(Cvssl_Options, __serialize);
/* PHP calls this on an object whose constructor has not run, so the typed properties are still
   uninitialised when it starts. Any property it does not set stays that way, and reading it
   afterwards throws an Error. */
ZEND_METHOD(Cvssl_Options, __unserialize);
/* Only credentials is required. The options argument may be null, and logger is described with a
   type mask that covers an object, a callable or null. Reflection reports that description, while
   the actual check is made by the parameter parsing in the body, so the two must be changed
   together. */
ZEND_METHOD(Cvssl_Client, __construct);
ZEND_METHOD(Cvssl_Client, send);
/* Takes an array or a Traversable, with concurrency defaulting to 32 and timeout to null, and
   returns an array. The per-item result type is not expressed in the arginfo, since PHP array
   types carry no element type. */
ZEND_METHOD(Cvssl_Client, sendAll);
ZEND_METHOD(Cvssl_Client, diagnose);
/* This class, Timings, Reply, Failure, Finding and Diagnosis share the argument-less constructor
   arginfo of Credentials through #define aliases. Giving one of these constructors a parameter
   means replacing its alias with an arginfo block of its own, or the parameter would show up on
   the others too. */
ZEND_METHOD(Cvssl_CertificateInfo, __construct);
ZEND_METHOD(Cvssl_Timings, __construct);
ZEND_METHOD(Cvssl_Reply, __construct);
ZEND_METHOD(Cvssl_Failure, __construct);
/* Declared to take no arguments and return a non-null bool. Diagnosis::ok has the same shape and
   reuses this arginfo through an alias, so a signature change here also changes what reflection
   says about ok. */
ZEND_METHOD(Cvssl_Failure, requestMayHaveArrived);
ZEND_METHOD(Cvssl_Finding, __construct);
ZEND_METHOD(Cvssl_Diagnosis, __construct);
ZEND_METHOD(Cvssl_Diagnosis, ok);


/* Functions to be registered with the engine, read entry by entry until the ZEND_FE_END sentinel;
   without it the engine would read past the array. ZEND_FE uses one name for both PHP and C,
   whereas ZEND_NS_FALIAS publishes Cvssl\last_error but points it at the C function
   Cvssl_last_error. The global send_stg therefore lives outside the namespace. */
static const zend_function_entry ext_functions[] = {
	ZEND_FE(send_stg, arginfo_send_stg)
	ZEND_NS_FALIAS("Cvssl", last_error, Cvssl_last_error, arginfo_Cvssl_last_error)
	ZEND_FE_END
};


/* Holds just the sentinel because the enum declares no methods of its own. The engine adds cases()
   by itself when the enum is registered, and for a pure enum such as this one it adds neither
   from() nor tryFrom(). */
static const zend_function_entry class_Cvssl_TlsVersion_methods[] = {
	ZEND_FE_END
};


/* Empty for the same reason as the TlsVersion table. A separate table per enum lets a method be
   added to one of them without showing up on the others. */
static const zend_function_entry class_Cvssl_ReplyEnd_methods[] = {
	ZEND_FE_END
};


/* Although this table is empty, PHP code can call cases(), from() and tryFrom() on the enum, since
   registration with an IS_LONG backing type makes the engine supply them. */
static const zend_function_entry class_Cvssl_CrlCheck_methods[] = {
	ZEND_FE_END
};


static const zend_function_entry class_Cvssl_Ocsp_methods[] = {
	ZEND_FE_END
};


static const zend_function_entry class_Cvssl_OcspStatus_methods[] = {
	ZEND_FE_END
};


/* Phase is string-backed, so the engine-supplied from() and tryFrom() look cases up by text
   instead of by number. They need no entry here. */
static const zend_function_entry class_Cvssl_Phase_methods[] = {
	ZEND_FE_END
};


static const zend_function_entry class_Cvssl_ErrorCode_methods[] = {
	ZEND_FE_END
};


static const zend_function_entry class_Cvssl_RequestSent_methods[] = {
	ZEND_FE_END
};


/* The access flags set how PHP code gets an instance. A private constructor blocks new from
   outside the class, and the four ZEND_ACC_STATIC factories are called on the class itself.
   Dropping ZEND_ACC_STATIC from a factory would make it callable only on an existing object, which
   PHP code would then have no way to obtain. */
static const zend_function_entry class_Cvssl_Credentials_methods[] = {
	ZEND_ME(Cvssl_Credentials, __construct, arginfo_class_Cvssl_Credentials___construct, ZEND_ACC_PRIVATE)
	ZEND_ME(Cvssl_Credentials, fromPemFile, arginfo_class_Cvssl_Credentials_fromPemFile, ZEND_ACC_PUBLIC|ZEND_ACC_STATIC)
	ZEND_ME(Cvssl_Credentials, fromPem, arginfo_class_Cvssl_Credentials_fromPem, ZEND_ACC_PUBLIC|ZEND_ACC_STATIC)
	ZEND_ME(Cvssl_Credentials, fromPkcs12File, arginfo_class_Cvssl_Credentials_fromPkcs12File, ZEND_ACC_PUBLIC|ZEND_ACC_STATIC)
	ZEND_ME(Cvssl_Credentials, fromUri, arginfo_class_Cvssl_Credentials_fromUri, ZEND_ACC_PUBLIC|ZEND_ACC_STATIC)
	ZEND_ME(Cvssl_Credentials, certificate, arginfo_class_Cvssl_Credentials_certificate, ZEND_ACC_PUBLIC)
	ZEND_FE_END
};


/* Here the constructor is public, so PHP code builds options directly with new. Because the magic
   serialization methods are present in the table, serialize() and unserialize() go through them
   instead of walking the properties by default. */
static const zend_function_entry class_Cvssl_Options_methods[] = {
	ZEND_ME(Cvssl_Options, __construct, arginfo_class_Cvssl_Options___construct, ZEND_ACC_PUBLIC)
	ZEND_ME(Cvssl_Options, __serialize, arginfo_class_Cvssl_Options___serialize, ZEND_ACC_PUBLIC)
	ZEND_ME(Cvssl_Options, __unserialize, arginfo_class_Cvssl_Options___unserialize, ZEND_ACC_PUBLIC)
	ZEND_FE_END
};


/* A public constructor followed by three instance methods. Each arginfo named here must describe
   the same argument count and order as its C body parses, since named arguments are matched by the
   names in the arginfo. */
static const zend_function_entry class_Cvssl_Client_methods[] = {
	ZEND_ME(Cvssl_Client, __construct, arginfo_class_Cvssl_Client___construct, ZEND_ACC_PUBLIC)
	ZEND_ME(Cvssl_Client, send, arginfo_class_Cvssl_Client_send, ZEND_ACC_PUBLIC)
	ZEND_ME(Cvssl_Client, sendAll, arginfo_class_Cvssl_Client_sendAll, ZEND_ACC_PUBLIC)
	ZEND_ME(Cvssl_Client, diagnose, arginfo_class_Cvssl_Client_diagnose, ZEND_ACC_PUBLIC)
	ZEND_FE_END
};


/* The private constructor is the sole entry, so PHP code can read instances but cannot create them
   with new. Objects come from C code, which can create an instance and fill its properties without
   calling the constructor. */
static const zend_function_entry class_Cvssl_CertificateInfo_methods[] = {
	ZEND_ME(Cvssl_CertificateInfo, __construct, arginfo_class_Cvssl_CertificateInfo___construct, ZEND_ACC_PRIVATE)
	ZEND_FE_END
};


static const zend_function_entry class_Cvssl_Timings_methods[] = {
	ZEND_ME(Cvssl_Timings, __construct, arginfo_class_Cvssl_Timings___construct, ZEND_ACC_PRIVATE)
	ZEND_FE_END
};


/* Reply carries its data in public readonly properties, so no accessor methods are listed. The
   private constructor keeps new out of reach of PHP code. */
static const zend_function_entry class_Cvssl_Reply_methods[] = {
	ZEND_ME(Cvssl_Reply, __construct, arginfo_class_Cvssl_Reply___construct, ZEND_ACC_PRIVATE)
	ZEND_FE_END
};


/* Next to the private constructor there is one public method, requestMayHaveArrived. It gives
   callers a yes or no answer, while the class also has a private property mayHaveArrived that they
   cannot read directly. */
static const zend_function_entry class_Cvssl_Failure_methods[] = {
	ZEND_ME(Cvssl_Failure, __construct, arginfo_class_Cvssl_Failure___construct, ZEND_ACC_PRIVATE)
	ZEND_ME(Cvssl_Failure, requestMayHaveArrived, arginfo_class_Cvssl_Failure_requestMayHaveArrived, ZEND_ACC_PUBLIC)
	ZEND_FE_END
};


/* No entry is needed to compare severities: Severity is integer-backed, so PHP code can compare
   the value property of two cases. */
static const zend_function_entry class_Cvssl_Severity_methods[] = {
	ZEND_FE_END
};


static const zend_function_entry class_Cvssl_FindingCode_methods[] = {
	ZEND_FE_END
};


static const zend_function_entry class_Cvssl_Finding_methods[] = {
	ZEND_ME(Cvssl_Finding, __construct, arginfo_class_Cvssl_Finding___construct, ZEND_ACC_PRIVATE)
	ZEND_FE_END
};


/* The alias behind arginfo_class_Cvssl_Diagnosis_ok resolves to the arginfo of
   Failure::requestMayHaveArrived, which fits because both take nothing and return a non-null bool. */
static const zend_function_entry class_Cvssl_Diagnosis_methods[] = {
	ZEND_ME(Cvssl_Diagnosis, __construct, arginfo_class_Cvssl_Diagnosis___construct, ZEND_ACC_PRIVATE)
	ZEND_ME(Cvssl_Diagnosis, ok, arginfo_class_Cvssl_Diagnosis_ok, ZEND_ACC_PUBLIC)
	ZEND_FE_END
};


/* Empty because nothing is added to the methods inherited from the PHP Exception class. The
   constructor, getMessage(), getPrevious() and the rest come from the parent passed in at
   registration. */
static const zend_function_entry class_Cvssl_Exception_methods[] = {
	ZEND_FE_END
};


/* This table and the ones for the other exception subclasses are empty too. The subclasses differ
   from Cvssl\Exception in their type, which is what a catch clause selects on. */
static const zend_function_entry class_Cvssl_CredentialException_methods[] = {
	ZEND_FE_END
};


static const zend_function_entry class_Cvssl_TrustException_methods[] = {
	ZEND_FE_END
};


static const zend_function_entry class_Cvssl_ConnectException_methods[] = {
	ZEND_FE_END
};


static const zend_function_entry class_Cvssl_TimeoutException_methods[] = {
	ZEND_FE_END
};


static const zend_function_entry class_Cvssl_PeerVerificationException_methods[] = {
	ZEND_FE_END
};


static const zend_function_entry class_Cvssl_CertificateRejectedException_methods[] = {
	ZEND_FE_END
};


static const zend_function_entry class_Cvssl_PinMismatchException_methods[] = {
	ZEND_FE_END
};


static const zend_function_entry class_Cvssl_ProtocolException_methods[] = {
	ZEND_FE_END
};


static const zend_function_entry class_Cvssl_ReplyException_methods[] = {
	ZEND_FE_END
};

/* Attaches attributes to global functions after they exist. It searches the compiler's function
   table, so it has to run once the functions in ext_functions have been registered, as is the case
   during module startup. */
static void register_libcvphp_symbols(int module_number)
{

	/* Parameter offsets count from zero, so 1 selects certKeyFile, the second argument of
	   send_stg; request, host and port are left unmarked. SensitiveParameter makes PHP replace the
	   argument with a SensitiveParameterValue object in stack traces. The lookup result is passed
	   on without a null check, so the string must match a registered function name. The last 0
	   means the attribute itself has no arguments. */
	zend_add_parameter_attribute(zend_hash_str_find_ptr(CG(function_table), "send_stg", sizeof("send_stg") - 1), 1, ZSTR_KNOWN(ZEND_STR_SENSITIVEPARAMETER), 0);
}

/* Registers a pure enum, that is, one whose cases have no scalar value. Options uses it as the
   type of minVersion, which defaults to Tls12, and of maxVersion, which may be null. Those
   properties refer to the class by name, so the string here and the ones in the Options
   registration must stay identical. */
static zend_class_entry *register_class_Cvssl_TlsVersion(void)
{
	/* IS_UNDEF as the backing type is what makes the enum pure. The doubled backslash is C
	   escaping for one namespace separator in the PHP name. */
	zend_class_entry *class_entry = zend_register_internal_enum("Cvssl\\TlsVersion", IS_UNDEF, class_Cvssl_TlsVersion_methods);

	/* A pure enum needs NULL here; passing a value would contradict the IS_UNDEF backing type.
	   Cases come back from cases() in the order they are added, so Tls12 precedes Tls13. */
	zend_enum_add_case_cstr(class_entry, "Tls12", NULL);

	zend_enum_add_case_cstr(class_entry, "Tls13", NULL);

	/* The class entry is returned so that the caller can keep it. C code needs this pointer to
	   fetch a case object or to check that a value belongs to the enum. */
	return class_entry;
}

/* Another pure enum, used for the replyEnd property of Options, where the constructor default is
   written as the text Cvssl\ReplyEnd::Close. Renaming the Close case would leave that default
   string pointing at a constant that does not exist. */
static zend_class_entry *register_class_Cvssl_ReplyEnd(void)
{
	zend_class_entry *class_entry = zend_register_internal_enum("Cvssl\\ReplyEnd", IS_UNDEF, class_Cvssl_ReplyEnd_methods);

	zend_enum_add_case_cstr(class_entry, "Close", NULL);

	zend_enum_add_case_cstr(class_entry, "FirstRead", NULL);

	return class_entry;
}

/* Registers an integer-backed enum with the values 0 to 2. CrlCheck::from(1) yields Leaf,
   tryFrom(3) yields null and from(3) throws a ValueError. Options accepts this enum or null for
   crlCheck, so null and Off are two separate inputs. */
static zend_class_entry *register_class_Cvssl_CrlCheck(void)
{
	/* The backing type has to match the type of every case value added below. IS_LONG goes with
	   ZVAL_LONG; a string value here would break the lookup table used by from() and tryFrom(). */
	zend_class_entry *class_entry = zend_register_internal_enum("Cvssl\\CrlCheck", IS_LONG, class_Cvssl_CrlCheck_methods);

	/* A temporary zval carries the backing value into the call. An integer needs no allocation, so
	   there is nothing to release afterwards. */
	zval enum_case_Off_value;
	ZVAL_LONG(&enum_case_Off_value, 0);
	zend_enum_add_case_cstr(class_entry, "Off", &enum_case_Off_value);

	zval enum_case_Leaf_value;
	ZVAL_LONG(&enum_case_Leaf_value, 1);
	zend_enum_add_case_cstr(class_entry, "Leaf", &enum_case_Leaf_value);

	zval enum_case_Chain_value;
	ZVAL_LONG(&enum_case_Chain_value, 2);
	zend_enum_add_case_cstr(class_entry, "Chain", &enum_case_Chain_value);

	return class_entry;
}

/* Same layout as CrlCheck: three integer-backed cases from 0 to 2, used for a nullable property of
   Options. The numbers overlap with other enums, so a bare 2 means Require here and Chain in
   CrlCheck; an integer must be converted with the enum it belongs to. */
static zend_class_entry *register_class_Cvssl_Ocsp(void)
{
	zend_class_entry *class_entry = zend_register_internal_enum("Cvssl\\Ocsp", IS_LONG, class_Cvssl_Ocsp_methods);

	zval enum_case_Off_value;
	ZVAL_LONG(&enum_case_Off_value, 0);
	zend_enum_add_case_cstr(class_entry, "Off", &enum_case_Off_value);

	zval enum_case_IfStapled_value;
	ZVAL_LONG(&enum_case_IfStapled_value, 1);
	zend_enum_add_case_cstr(class_entry, "IfStapled", &enum_case_IfStapled_value);

	zval enum_case_Require_value;
	ZVAL_LONG(&enum_case_Require_value, 2);
	zend_enum_add_case_cstr(class_entry, "Require", &enum_case_Require_value);

	return class_entry;
}

/* Registers the integer-backed enum used for Reply::ocspStatus. That property does not accept
   null, so the absence of a status has to be expressed by one of these cases, not by a null. Ocsp
   is a distinct type used on the Options side, and the two are not interchangeable even where
   their integers agree. */
static zend_class_entry *register_class_Cvssl_OcspStatus(void)
{
	zend_class_entry *class_entry = zend_register_internal_enum("Cvssl\\OcspStatus", IS_LONG, class_Cvssl_OcspStatus_methods);

	/* Zero is a real case, so code testing the backing value for truth would treat None as false
	   and the four later cases as true. Comparing with the case object itself avoids that trap. */
	zval enum_case_None_value;
	ZVAL_LONG(&enum_case_None_value, 0);
	zend_enum_add_case_cstr(class_entry, "None", &enum_case_None_value);

	zval enum_case_NotStapled_value;
	ZVAL_LONG(&enum_case_NotStapled_value, 1);
	zend_enum_add_case_cstr(class_entry, "NotStapled", &enum_case_NotStapled_value);

	zval enum_case_Good_value;
	ZVAL_LONG(&enum_case_Good_value, 2);
	zend_enum_add_case_cstr(class_entry, "Good", &enum_case_Good_value);

	zval enum_case_Unknown_value;
	ZVAL_LONG(&enum_case_Unknown_value, 3);
	zend_enum_add_case_cstr(class_entry, "Unknown", &enum_case_Unknown_value);

	zval enum_case_Resumed_value;
	ZVAL_LONG(&enum_case_Resumed_value, 4);
	zend_enum_add_case_cstr(class_entry, "Resumed", &enum_case_Resumed_value);

	return class_entry;
}

/* Registers a string-backed enum whose values are the case names in lower case.
   Phase::from('connect') returns Connect, while tryFrom('Connect') returns null because the lookup
   is case-sensitive. Failure exposes one of these cases in its phase property, so scripts that log
   or store the value depend on the exact text. */
static zend_class_entry *register_class_Cvssl_Phase(void)
{
	/* IS_STRING must go together with the ZVAL_STR values below. Adding an integer case to this
	   enum would not fit the string-keyed table the engine builds for from() and tryFrom(). */
	zend_class_entry *class_entry = zend_register_internal_enum("Cvssl\\Phase", IS_STRING, class_Cvssl_Phase_methods);

	zval enum_case_None_value;
	/* The final argument 1 asks for a persistent allocation. The enum outlives individual
	   requests, and memory from the per-request allocator would be gone after the first one ended. */
	zend_string *enum_case_None_value_str = zend_string_init("none", strlen("none"), 1);
	ZVAL_STR(&enum_case_None_value, enum_case_None_value_str);
	/* There is no zend_string_release after this call, in contrast to the property names further
	   down. The reference held in the zval passes to the enum along with the value, so releasing
	   it here would leave the enum with a dangling string. */
	zend_enum_add_case_cstr(class_entry, "None", &enum_case_None_value);

	zval enum_case_Load_value;
	zend_string *enum_case_Load_value_str = zend_string_init("load", strlen("load"), 1);
	ZVAL_STR(&enum_case_Load_value, enum_case_Load_value_str);
	zend_enum_add_case_cstr(class_entry, "Load", &enum_case_Load_value);

	/* The same steps repeat for each case, with separately named variables because they all share
	   one function scope. For a new phase, add a block in the position where cases() should list
	   it, and give it a value not used by another case. */
	zval enum_case_Credentials_value;
	zend_string *enum_case_Credentials_value_str = zend_string_init("credentials", strlen("credentials"), 1);
	ZVAL_STR(&enum_case_Credentials_value, enum_case_Credentials_value_str);
	zend_enum_add_case_cstr(class_entry, "Credentials", &enum_case_Credentials_value);

	zval enum_case_Trust_value;
	zend_string *enum_case_Trust_value_str = zend_string_init("trust", strlen("trust"), 1);
	ZVAL_STR(&enum_case_Trust_value, enum_case_Trust_value_str);
	zend_enum_add_case_cstr(class_entry, "Trust", &enum_case_Trust_value);

	zval enum_case_Resolve_value;
	zend_string *enum_case_Resolve_value_str = zend_string_init("resolve", strlen("resolve"), 1);
	ZVAL_STR(&enum_case_Resolve_value, enum_case_Resolve_value_str);
	zend_enum_add_case_cstr(class_entry, "Resolve", &enum_case_Resolve_value);

	zval enum_case_Connect_value;
	zend_string *enum_case_Connect_value_str = zend_string_init("connect", strlen("connect"), 1);
	ZVAL_STR(&enum_case_Connect_value, enum_case_Connect_value_str);
	zend_enum_add_case_cstr(class_entry, "Connect", &enum_case_Connect_value);

	zval enum_case_Handshake_value;
	zend_string *enum_case_Handshake_value_str = zend_string_init("handshake", strlen("handshake"), 1);
	ZVAL_STR(&enum_case_Handshake_value, enum_case_Handshake_value_str);
	zend_enum_add_case_cstr(class_entry, "Handshake", &enum_case_Handshake_value);

	zval enum_case_Write_value;
	zend_string *enum_case_Write_value_str = zend_string_init("write", strlen("write"), 1);
	ZVAL_STR(&enum_case_Write_value, enum_case_Write_value_str);
	zend_enum_add_case_cstr(class_entry, "Write", &enum_case_Write_value);

	zval enum_case_Read_value;
	zend_string *enum_case_Read_value_str = zend_string_init("read", strlen("read"), 1);
	ZVAL_STR(&enum_case_Read_value, enum_case_Read_value_str);
	zend_enum_add_case_cstr(class_entry, "Read", &enum_case_Read_value);

	/* Reply is a case separate from Read, with the values reply and read. Code that groups
	   failures by phase has to list both if it wants both. */
	zval enum_case_Reply_value;
	zend_string *enum_case_Reply_value_str = zend_string_init("reply", strlen("reply"), 1);
	ZVAL_STR(&enum_case_Reply_value, enum_case_Reply_value_str);
	zend_enum_add_case_cstr(class_entry, "Reply", &enum_case_Reply_value);

	return class_entry;
}

/* Registers the integer-backed enum behind Failure::code. Values run without a gap from 1 to 20
   and then jump to 100 for LoadFailed. Zero is not a case, so ErrorCode::tryFrom(0) returns null
   and ErrorCode::from(0) throws. Scripts may store these integers, which makes renumbering an
   existing case a breaking change. */
static zend_class_entry *register_class_Cvssl_ErrorCode(void)
{
	zend_class_entry *class_entry = zend_register_internal_enum("Cvssl\\ErrorCode", IS_LONG, class_Cvssl_ErrorCode_methods);

	/* Numbering starts at 1 here, whereas the CrlCheck, Ocsp, OcspStatus and RequestSent enums
	   start at 0. An integer of 0 therefore has no counterpart in this enum and cannot be turned
	   into a case. */
	zval enum_case_BadOption_value;
	ZVAL_LONG(&enum_case_BadOption_value, 1);
	zend_enum_add_case_cstr(class_entry, "BadOption", &enum_case_BadOption_value);

	zval enum_case_Library_value;
	ZVAL_LONG(&enum_case_Library_value, 2);
	zend_enum_add_case_cstr(class_entry, "Library", &enum_case_Library_value);

	/* Credentials, Trust, Resolve, Connect, Write and Read are also case names in Phase. They are
	   different objects of different types, so comparing ErrorCode::Connect with Phase::Connect
	   using === is false. */
	zval enum_case_Credentials_value;
	ZVAL_LONG(&enum_case_Credentials_value, 3);
	zend_enum_add_case_cstr(class_entry, "Credentials", &enum_case_Credentials_value);

	zval enum_case_Passphrase_value;
	ZVAL_LONG(&enum_case_Passphrase_value, 4);
	zend_enum_add_case_cstr(class_entry, "Passphrase", &enum_case_Passphrase_value);

	zval enum_case_Trust_value;
	ZVAL_LONG(&enum_case_Trust_value, 5);
	zend_enum_add_case_cstr(class_entry, "Trust", &enum_case_Trust_value);

	zval enum_case_Resolve_value;
	ZVAL_LONG(&enum_case_Resolve_value, 6);
	zend_enum_add_case_cstr(class_entry, "Resolve", &enum_case_Resolve_value);

	zval enum_case_Connect_value;
	ZVAL_LONG(&enum_case_Connect_value, 7);
	zend_enum_add_case_cstr(class_entry, "Connect", &enum_case_Connect_value);

	zval enum_case_Timeout_value;
	ZVAL_LONG(&enum_case_Timeout_value, 8);
	zend_enum_add_case_cstr(class_entry, "Timeout", &enum_case_Timeout_value);

	zval enum_case_PeerVerification_value;
	ZVAL_LONG(&enum_case_PeerVerification_value, 9);
	zend_enum_add_case_cstr(class_entry, "PeerVerification", &enum_case_PeerVerification_value);

	zval enum_case_CertificateRejected_value;
	ZVAL_LONG(&enum_case_CertificateRejected_value, 10);
	zend_enum_add_case_cstr(class_entry, "CertificateRejected", &enum_case_CertificateRejected_value);

	zval enum_case_PinMismatch_value;
	ZVAL_LONG(&enum_case_PinMismatch_value, 11);
	zend_enum_add_case_cstr(class_entry, "PinMismatch", &enum_case_PinMismatch_value);

	zval enum_case_Protocol_value;
	ZVAL_LONG(&enum_case_Protocol_value, 12);
	zend_enum_add_case_cstr(class_entry, "Protocol", &enum_case_Protocol_value);

	zval enum_case_Write_value;
	ZVAL_LONG(&enum_case_Write_value, 13);
	zend_enum_add_case_cstr(class_entry, "Write", &enum_case_Write_value);

	zval enum_case_Read_value;
	ZVAL_LONG(&enum_case_Read_value, 14);
	zend_enum_add_case_cstr(class_entry, "Read", &enum_case_Read_value);

	zval enum_case_NoReply_value;
	ZVAL_LONG(&enum_case_NoReply_value, 15);
	zend_enum_add_case_cstr(class_entry, "NoReply", &enum_case_NoReply_value);

	zval enum_case_ReplyTooLarge_value;
	ZVAL_LONG(&enum_case_ReplyTooLarge_value, 16);
	zend_enum_add_case_cstr(class_entry, "ReplyTooLarge", &enum_case_ReplyTooLarge_value);

	zval enum_case_ReplyRejected_value;
	ZVAL_LONG(&enum_case_ReplyRejected_value, 17);
	zend_enum_add_case_cstr(class_entry, "ReplyRejected", &enum_case_ReplyRejected_value);

	zval enum_case_OutOfMemory_value;
	ZVAL_LONG(&enum_case_OutOfMemory_value, 18);
	zend_enum_add_case_cstr(class_entry, "OutOfMemory", &enum_case_OutOfMemory_value);

	zval enum_case_Internal_value;
	ZVAL_LONG(&enum_case_Internal_value, 19);
	zend_enum_add_case_cstr(class_entry, "Internal", &enum_case_Internal_value);

	/* ReplyTruncated takes 20, after Internal, and so sits apart from the other reply cases at 15
	   to 17. Do not rely on a numeric range to pick out the reply-related codes: 15 to 17 misses
	   this one, and 15 to 20 also takes in OutOfMemory and Internal. */
	zval enum_case_ReplyTruncated_value;
	ZVAL_LONG(&enum_case_ReplyTruncated_value, 20);
	zend_enum_add_case_cstr(class_entry, "ReplyTruncated", &enum_case_ReplyTruncated_value);

	/* 100 stands away from the consecutive block that ends at 20, so a further code can take 21
	   without touching this one. A loop from 1 to 100 calling from() would throw at 21; use
	   cases() to visit the cases. */
	zval enum_case_LoadFailed_value;
	ZVAL_LONG(&enum_case_LoadFailed_value, 100);
	zend_enum_add_case_cstr(class_entry, "LoadFailed", &enum_case_LoadFailed_value);

	return class_entry;
}

/* Registers a three-step scale from 0 to 2 that Failure exposes as requestSent. The property is
   not nullable, so every fully built Failure carries one of these cases. PHP does not order enum
   cases with < or >, and code that needs an order has to compare the backing values. */
static zend_class_entry *register_class_Cvssl_RequestSent(void)
{
	zend_class_entry *class_entry = zend_register_internal_enum("Cvssl\\RequestSent", IS_LONG, class_Cvssl_RequestSent_methods);

	zval enum_case_None_value;
	ZVAL_LONG(&enum_case_None_value, 0);
	zend_enum_add_case_cstr(class_entry, "None", &enum_case_None_value);

	zval enum_case_Partial_value;
	ZVAL_LONG(&enum_case_Partial_value, 1);
	zend_enum_add_case_cstr(class_entry, "Partial", &enum_case_Partial_value);

	zval enum_case_All_value;
	ZVAL_LONG(&enum_case_All_value, 2);
	zend_enum_add_case_cstr(class_entry, "All", &enum_case_All_value);

	return class_entry;
}

/* Registers a final class without declared properties; PHP code sees just its methods. After
   registration it sets the class flags and then marks the parameters of the factories as
   sensitive. That order is required, because the method lookups need the function table that
   registration fills from class_Cvssl_Credentials_methods. */
static zend_class_entry *register_class_Cvssl_Credentials(void)
{
	/* ce is a stack template that lives only during this call, while class_entry points to the
	   permanent copy made by the engine. Later changes must go through class_entry; a change to ce
	   after registration has no effect. */
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Cvssl", "Credentials", class_Cvssl_Credentials_methods);
	/* A NULL parent means the class extends nothing. */
	class_entry = zend_register_internal_class_ex(&ce, NULL);
	/* The flags are added with |= so that those set by the engine during registration survive.
	   FINAL forbids subclasses, NO_DYNAMIC_PROPERTIES makes writing an undeclared property an
	   Error, and NOT_SERIALIZABLE makes serialize() throw instead of producing a string. */
	class_entry->ce_flags |= ZEND_ACC_FINAL|ZEND_ACC_NO_DYNAMIC_PROPERTIES|ZEND_ACC_NOT_SERIALIZABLE;


	/* Method tables are keyed by lower-case names, so the key is frompemfile although PHP code
	   writes fromPemFile; the mixed-case spelling would not be found. Offset 0 is certFile. sizeof
	   counts the terminating NUL of the literal, hence the minus 1. The returned pointer is used
	   directly, so renaming a factory means changing its keys here as well. */
	zend_add_parameter_attribute(zend_hash_str_find_ptr(&class_entry->function_table, "frompemfile", sizeof("frompemfile") - 1), 0, ZSTR_KNOWN(ZEND_STR_SENSITIVEPARAMETER), 0);

	zend_add_parameter_attribute(zend_hash_str_find_ptr(&class_entry->function_table, "frompemfile", sizeof("frompemfile") - 1), 1, ZSTR_KNOWN(ZEND_STR_SENSITIVEPARAMETER), 0);

	/* Offset 2 is passphrase, the last of three parameters. With offsets 0 to 2 marked, a stack
	   trace through fromPemFile shows none of its declared argument values. */
	zend_add_parameter_attribute(zend_hash_str_find_ptr(&class_entry->function_table, "frompemfile", sizeof("frompemfile") - 1), 2, ZSTR_KNOWN(ZEND_STR_SENSITIVEPARAMETER), 0);

	/* fromPem also has three parameters, and each gets its own call: certPem at 0, keyPem at 1 and
	   passphrase at 2. Inserting a parameter in the signature shifts the later offsets, and these
	   numbers must follow. */
	zend_add_parameter_attribute(zend_hash_str_find_ptr(&class_entry->function_table, "frompem", sizeof("frompem") - 1), 0, ZSTR_KNOWN(ZEND_STR_SENSITIVEPARAMETER), 0);

	zend_add_parameter_attribute(zend_hash_str_find_ptr(&class_entry->function_table, "frompem", sizeof("frompem") - 1), 1, ZSTR_KNOWN(ZEND_STR_SENSITIVEPARAMETER), 0);

	zend_add_parameter_attribute(zend_hash_str_find_ptr(&class_entry->function_table, "frompem", sizeof("frompem") - 1), 2, ZSTR_KNOWN(ZEND_STR_SENSITIVEPARAMETER), 0);

	/* fromPkcs12File has two parameters, so offsets stop at 1, which is passphrase. An offset of 2
	   would lie outside its argument list. */
	zend_add_parameter_attribute(zend_hash_str_find_ptr(&class_entry->function_table, "frompkcs12file", sizeof("frompkcs12file") - 1), 0, ZSTR_KNOWN(ZEND_STR_SENSITIVEPARAMETER), 0);

	zend_add_parameter_attribute(zend_hash_str_find_ptr(&class_entry->function_table, "frompkcs12file", sizeof("frompkcs12file") - 1), 1, ZSTR_KNOWN(ZEND_STR_SENSITIVEPARAMETER), 0);

	/* For fromUri, the offsets 0, 1 and 2 are keyUri, certUriOrFile and pin. Together with the
	   calls above, this covers each declared parameter of the four factories; certificate() takes
	   none and needs no entry. */
	zend_add_parameter_attribute(zend_hash_str_find_ptr(&class_entry->function_table, "fromuri", sizeof("fromuri") - 1), 0, ZSTR_KNOWN(ZEND_STR_SENSITIVEPARAMETER), 0);

	zend_add_parameter_attribute(zend_hash_str_find_ptr(&class_entry->function_table, "fromuri", sizeof("fromuri") - 1), 1, ZSTR_KNOWN(ZEND_STR_SENSITIVEPARAMETER), 0);

	zend_add_parameter_attribute(zend_hash_str_find_ptr(&class_entry->function_table, "fromuri", sizeof("fromuri") - 1), 2, ZSTR_KNOWN(ZEND_STR_SENSITIVEPARAMETER), 0);

	return class_entry;
}

/* Registers a final class with 21 public readonly properties, declared in the same order and under
   the same names as the 21 constructor parameters. They start uninitialised, and the defaults seen
   by users come from the constructor, not from this function. A new option needs a change in both
   places, and the two serialization methods have to handle it as well. The enum types are referred
   to by name. */
static zend_class_entry *register_class_Cvssl_Options(void)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Cvssl", "Options", class_Cvssl_Options_methods);
	class_entry = zend_register_internal_class_ex(&ce, NULL);
	/* NOT_SERIALIZABLE is absent here, in contrast to Credentials and Client. It would make
	   serialize() throw before __serialize had a chance to run. */
	class_entry->ce_flags |= ZEND_ACC_FINAL|ZEND_ACC_NO_DYNAMIC_PROPERTIES;

	/* An undefined default means the property has no value at all until C code sets it, which is
	   different from holding null. Reading it in that state throws an Error. A readonly property
	   cannot have a default in PHP, so the null that users see for an omitted caFile has to be
	   stored by the constructor. */
	zval property_caFile_default_value;
	ZVAL_UNDEF(&property_caFile_default_value);
	/* The name is allocated persistently because the property table of an internal class lives as
	   long as the process. */
	zend_string *property_caFile_name = zend_string_init("caFile", sizeof("caFile") - 1, 1);
	/* PUBLIC with READONLY lets any code read the property, while it can be initialised just once
	   and from inside the class scope. The mask is the PHP type ?string. The NULL before it is the
	   doc comment slot. */
	zend_declare_typed_property(class_entry, property_caFile_name, &property_caFile_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING|MAY_BE_NULL));
	/* Drops the reference created by zend_string_init. The property table holds its own reference,
	   so the name stays valid; without this release the string would carry one reference too many. */
	zend_string_release(property_caFile_name);

	zval property_caPath_default_value;
	ZVAL_UNDEF(&property_caPath_default_value);
	zend_string *property_caPath_name = zend_string_init("caPath", sizeof("caPath") - 1, 1);
	zend_declare_typed_property(class_entry, property_caPath_name, &property_caPath_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING|MAY_BE_NULL));
	zend_string_release(property_caPath_name);

	zval property_peerName_default_value;
	ZVAL_UNDEF(&property_peerName_default_value);
	zend_string *property_peerName_name = zend_string_init("peerName", sizeof("peerName") - 1, 1);
	zend_declare_typed_property(class_entry, property_peerName_name, &property_peerName_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING|MAY_BE_NULL));
	zend_string_release(property_peerName_name);

	/* The type is ?float, so null and 0.0 are distinct values, and code that reads the option must
	   test for null before treating it as a number. connectTimeout below has the same type and the
	   same null default. */
	zval property_timeout_default_value;
	ZVAL_UNDEF(&property_timeout_default_value);
	zend_string *property_timeout_name = zend_string_init("timeout", sizeof("timeout") - 1, 1);
	zend_declare_typed_property(class_entry, property_timeout_name, &property_timeout_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_DOUBLE|MAY_BE_NULL));
	zend_string_release(property_timeout_name);

	zval property_connectTimeout_default_value;
	ZVAL_UNDEF(&property_connectTimeout_default_value);
	zend_string *property_connectTimeout_name = zend_string_init("connectTimeout", sizeof("connectTimeout") - 1, 1);
	zend_declare_typed_property(class_entry, property_connectTimeout_name, &property_connectTimeout_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_DOUBLE|MAY_BE_NULL));
	zend_string_release(property_connectTimeout_name);

	/* pins is the first option that does not accept null: the mask is MAY_BE_ARRAY alone and the
	   constructor default is an empty array. Having no pins is thus expressed as an empty array,
	   and code can loop over the property without a null test. */
	zval property_pins_default_value;
	ZVAL_UNDEF(&property_pins_default_value);
	zend_string *property_pins_name = zend_string_init("pins", sizeof("pins") - 1, 1);
	zend_declare_typed_property(class_entry, property_pins_name, &property_pins_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_ARRAY));
	zend_string_release(property_pins_name);

	/* For a class-typed property the type itself needs a string with the class name. No release
	   follows for this one, since the type stored in the property takes over the reference; the
	   separate property name below is released as usual. */
	zend_string *property_minVersion_class_Cvssl_TlsVersion = zend_string_init("Cvssl\\TlsVersion", sizeof("Cvssl\\TlsVersion")-1, 1);
	zval property_minVersion_default_value;
	ZVAL_UNDEF(&property_minVersion_default_value);
	zend_string *property_minVersion_name = zend_string_init("minVersion", sizeof("minVersion") - 1, 1);
	/* The last argument of ZEND_TYPE_INIT_CLASS holds extra type bits. With 0 the type is exactly
	   Cvssl\TlsVersion and null is refused, which agrees with a constructor default of Tls12. The
	   type is kept as a name, so this line does not need the enum's class entry. */
	zend_declare_typed_property(class_entry, property_minVersion_name, &property_minVersion_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_CLASS(property_minVersion_class_Cvssl_TlsVersion, 0, 0));
	zend_string_release(property_minVersion_name);

	zend_string *property_replyEnd_class_Cvssl_ReplyEnd = zend_string_init("Cvssl\\ReplyEnd", sizeof("Cvssl\\ReplyEnd")-1, 1);
	zval property_replyEnd_default_value;
	ZVAL_UNDEF(&property_replyEnd_default_value);
	zend_string *property_replyEnd_name = zend_string_init("replyEnd", sizeof("replyEnd") - 1, 1);
	zend_declare_typed_property(class_entry, property_replyEnd_name, &property_replyEnd_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_CLASS(property_replyEnd_class_Cvssl_ReplyEnd, 0, 0));
	zend_string_release(property_replyEnd_name);

	/* A plain int that cannot be null. The constructor default is 1048576, which is 1024 times
	   1024, so one mebibyte. Nothing in the type limits the range, so zero or a negative number
	   must be dealt with by the code that accepts the option. */
	zval property_maxReplyBytes_default_value;
	ZVAL_UNDEF(&property_maxReplyBytes_default_value);
	zend_string *property_maxReplyBytes_name = zend_string_init("maxReplyBytes", sizeof("maxReplyBytes") - 1, 1);
	zend_declare_typed_property(class_entry, property_maxReplyBytes_name, &property_maxReplyBytes_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_LONG));
	zend_string_release(property_maxReplyBytes_name);

	/* A nullable bool has three states, and the constructor default is null rather than true or
	   false. A loose truth test would merge null with false, so code that cares about the
	   difference must compare strictly. */
	zval property_sessionResumption_default_value;
	ZVAL_UNDEF(&property_sessionResumption_default_value);
	zend_string *property_sessionResumption_name = zend_string_init("sessionResumption", sizeof("sessionResumption") - 1, 1);
	zend_declare_typed_property(class_entry, property_sessionResumption_name, &property_sessionResumption_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_BOOL|MAY_BE_NULL));
	zend_string_release(property_sessionResumption_name);

	/* Also a three-state ?bool, but its default is false, not null. Null has to be passed
	   explicitly here, whereas for sessionResumption null is what an omitted argument gives. */
	zval property_uncleanCloseEndsReply_default_value;
	ZVAL_UNDEF(&property_uncleanCloseEndsReply_default_value);
	zend_string *property_uncleanCloseEndsReply_name = zend_string_init("uncleanCloseEndsReply", sizeof("uncleanCloseEndsReply") - 1, 1);
	zend_declare_typed_property(class_entry, property_uncleanCloseEndsReply_name, &property_uncleanCloseEndsReply_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_BOOL|MAY_BE_NULL));
	zend_string_release(property_uncleanCloseEndsReply_name);

	/* A strict two-state bool with default false; null is not part of the type. requirePostQuantum
	   further down is declared the same way. */
	zval property_tcpFastOpen_default_value;
	ZVAL_UNDEF(&property_tcpFastOpen_default_value);
	zend_string *property_tcpFastOpen_name = zend_string_init("tcpFastOpen", sizeof("tcpFastOpen") - 1, 1);
	zend_declare_typed_property(class_entry, property_tcpFastOpen_name, &property_tcpFastOpen_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_BOOL));
	zend_string_release(property_tcpFastOpen_name);

	/* The type is ?int with a null default, so 0 is a separate, valid value of the type. An
	   empty() test would treat null and 0 alike. */
	zval property_expiryWarningDays_default_value;
	ZVAL_UNDEF(&property_expiryWarningDays_default_value);
	zend_string *property_expiryWarningDays_name = zend_string_init("expiryWarningDays", sizeof("expiryWarningDays") - 1, 1);
	zend_declare_typed_property(class_entry, property_expiryWarningDays_name, &property_expiryWarningDays_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_LONG|MAY_BE_NULL));
	zend_string_release(property_expiryWarningDays_name);

	zval property_groups_default_value;
	ZVAL_UNDEF(&property_groups_default_value);
	zend_string *property_groups_name = zend_string_init("groups", sizeof("groups") - 1, 1);
	zend_declare_typed_property(class_entry, property_groups_name, &property_groups_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING|MAY_BE_NULL));
	zend_string_release(property_groups_name);

	zval property_requirePostQuantum_default_value;
	ZVAL_UNDEF(&property_requirePostQuantum_default_value);
	zend_string *property_requirePostQuantum_name = zend_string_init("requirePostQuantum", sizeof("requirePostQuantum") - 1, 1);
	zend_declare_typed_property(class_entry, property_requirePostQuantum_name, &property_requirePostQuantum_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_BOOL));
	zend_string_release(property_requirePostQuantum_name);

	/* The class name is allocated a second time rather than shared with minVersion, since each
	   property type holds its own reference to its name string. */
	zend_string *property_maxVersion_class_Cvssl_TlsVersion = zend_string_init("Cvssl\\TlsVersion", sizeof("Cvssl\\TlsVersion")-1, 1);
	zval property_maxVersion_default_value;
	ZVAL_UNDEF(&property_maxVersion_default_value);
	zend_string *property_maxVersion_name = zend_string_init("maxVersion", sizeof("maxVersion") - 1, 1);
	/* MAY_BE_NULL as the extra type bits turns this into ?Cvssl\TlsVersion, the one difference in
	   type from minVersion. Unless a version is passed, the property holds null after
	   construction, so code must test it before comparing it with minVersion. The type does not
	   check that the maximum is not below the minimum. */
	zend_declare_typed_property(class_entry, property_maxVersion_name, &property_maxVersion_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_CLASS(property_maxVersion_class_Cvssl_TlsVersion, 0, MAY_BE_NULL));
	zend_string_release(property_maxVersion_name);

	/* ciphers and tls13Ciphersuites are two independent ?string options, each with a null default.
	   Setting one leaves the other as it was passed, so neither can be derived from the other. */
	zval property_ciphers_default_value;
	ZVAL_UNDEF(&property_ciphers_default_value);
	zend_string *property_ciphers_name = zend_string_init("ciphers", sizeof("ciphers") - 1, 1);
	zend_declare_typed_property(class_entry, property_ciphers_name, &property_ciphers_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING|MAY_BE_NULL));
	zend_string_release(property_ciphers_name);

	zval property_tls13Ciphersuites_default_value;
	ZVAL_UNDEF(&property_tls13Ciphersuites_default_value);
	zend_string *property_tls13Ciphersuites_name = zend_string_init("tls13Ciphersuites", sizeof("tls13Ciphersuites") - 1, 1);
	zend_declare_typed_property(class_entry, property_tls13Ciphersuites_name, &property_tls13Ciphersuites_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING|MAY_BE_NULL));
	zend_string_release(property_tls13Ciphersuites_name);

	zval property_crlFile_default_value;
	ZVAL_UNDEF(&property_crlFile_default_value);
	zend_string *property_crlFile_name = zend_string_init("crlFile", sizeof("crlFile") - 1, 1);
	zend_declare_typed_property(class_entry, property_crlFile_name, &property_crlFile_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING|MAY_BE_NULL));
	zend_string_release(property_crlFile_name);

	/* Nullable enum: an omitted argument gives null, while CrlCheck::Off is an explicit choice.
	   The value is an enum object, so an integer such as 1 does not satisfy the type and must
	   first be converted with CrlCheck::from(1). */
	zend_string *property_crlCheck_class_Cvssl_CrlCheck = zend_string_init("Cvssl\\CrlCheck", sizeof("Cvssl\\CrlCheck")-1, 1);
	zval property_crlCheck_default_value;
	ZVAL_UNDEF(&property_crlCheck_default_value);
	zend_string *property_crlCheck_name = zend_string_init("crlCheck", sizeof("crlCheck") - 1, 1);
	zend_declare_typed_property(class_entry, property_crlCheck_name, &property_crlCheck_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_CLASS(property_crlCheck_class_Cvssl_CrlCheck, 0, MAY_BE_NULL));
	zend_string_release(property_crlCheck_name);

	/* The last of the 21 options and the last constructor parameter. Appending a new option after
	   it keeps existing positional calls valid; inserting one earlier would shift the meaning of
	   the arguments that follow. */
	zend_string *property_ocsp_class_Cvssl_Ocsp = zend_string_init("Cvssl\\Ocsp", sizeof("Cvssl\\Ocsp")-1, 1);
	zval property_ocsp_default_value;
	ZVAL_UNDEF(&property_ocsp_default_value);
	zend_string *property_ocsp_name = zend_string_init("ocsp", sizeof("ocsp") - 1, 1);
	zend_declare_typed_property(class_entry, property_ocsp_name, &property_ocsp_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_CLASS(property_ocsp_class_Cvssl_Ocsp, 0, MAY_BE_NULL));
	zend_string_release(property_ocsp_name);

	return class_entry;
}

/* Registers a final class with a public constructor and no declared properties, so whatever state
   the client keeps is not visible as PHP properties. */
static zend_class_entry *register_class_Cvssl_Client(void)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Cvssl", "Client", class_Cvssl_Client_methods);
	class_entry = zend_register_internal_class_ex(&ce, NULL);
	/* With no declared properties, default serialization would have nothing to write, so
	   serialize() is made to throw instead of returning a string that holds no state. Dynamic
	   properties are refused as well, so a mistyped assignment on a client raises an Error. */
	class_entry->ce_flags |= ZEND_ACC_FINAL|ZEND_ACC_NO_DYNAMIC_PROPERTIES|ZEND_ACC_NOT_SERIALIZABLE;

	return class_entry;
}

/* Registers the read-only value class returned by Credentials::certificate() and held in
   Reply::peerCertificate. It has seven public properties and none accepts null, so the C code that
   builds an instance must set each one, or a script reading the missing one gets an Error. */
static zend_class_entry *register_class_Cvssl_CertificateInfo(void)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Cvssl", "CertificateInfo", class_Cvssl_CertificateInfo_methods);
	class_entry = zend_register_internal_class_ex(&ce, NULL);
	class_entry->ce_flags |= ZEND_ACC_FINAL|ZEND_ACC_NO_DYNAMIC_PROPERTIES;

	zval property_subject_default_value;
	ZVAL_UNDEF(&property_subject_default_value);
	zend_string *property_subject_name = zend_string_init("subject", sizeof("subject") - 1, 1);
	zend_declare_typed_property(class_entry, property_subject_name, &property_subject_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING));
	zend_string_release(property_subject_name);

	zval property_issuer_default_value;
	ZVAL_UNDEF(&property_issuer_default_value);
	zend_string *property_issuer_name = zend_string_init("issuer", sizeof("issuer") - 1, 1);
	zend_declare_typed_property(class_entry, property_issuer_name, &property_issuer_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING));
	zend_string_release(property_issuer_name);

	/* Kept as a string, not an int. X.509 serial numbers may be up to 20 octets long, which does
	   not fit a 64-bit PHP integer. */
	zval property_serial_default_value;
	ZVAL_UNDEF(&property_serial_default_value);
	zend_string *property_serial_name = zend_string_init("serial", sizeof("serial") - 1, 1);
	zend_declare_typed_property(class_entry, property_serial_name, &property_serial_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING));
	zend_string_release(property_serial_name);

	/* The type refers to DateTimeImmutable, a class of PHP's date extension, by name. Because the
	   object is immutable, a method such as modify() returns a new object, so the readonly
	   property cannot be changed indirectly through it. */
	zend_string *property_notBefore_class_DateTimeImmutable = zend_string_init("DateTimeImmutable", sizeof("DateTimeImmutable")-1, 1);
	zval property_notBefore_default_value;
	ZVAL_UNDEF(&property_notBefore_default_value);
	zend_string *property_notBefore_name = zend_string_init("notBefore", sizeof("notBefore") - 1, 1);
	zend_declare_typed_property(class_entry, property_notBefore_name, &property_notBefore_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_CLASS(property_notBefore_class_DateTimeImmutable, 0, 0));
	zend_string_release(property_notBefore_name);

	/* Same type as notBefore, with its own copy of the class name because each property type keeps
	   a reference. Two such dates can be compared directly with < and > in PHP. */
	zend_string *property_notAfter_class_DateTimeImmutable = zend_string_init("DateTimeImmutable", sizeof("DateTimeImmutable")-1, 1);
	zval property_notAfter_default_value;
	ZVAL_UNDEF(&property_notAfter_default_value);
	zend_string *property_notAfter_name = zend_string_init("notAfter", sizeof("notAfter") - 1, 1);
	zend_declare_typed_property(class_entry, property_notAfter_name, &property_notAfter_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_CLASS(property_notAfter_class_DateTimeImmutable, 0, 0));
	zend_string_release(property_notAfter_name);

	/* The type is a plain string, so it says nothing about encoding or length. Code comparing it
	   with a value from elsewhere has to know which form the C side writes. */
	zval property_sha256_default_value;
	ZVAL_UNDEF(&property_sha256_default_value);
	zend_string *property_sha256_name = zend_string_init("sha256", sizeof("sha256") - 1, 1);
	zend_declare_typed_property(class_entry, property_sha256_name, &property_sha256_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING));
	zend_string_release(property_sha256_name);

	zval property_legacyContainer_default_value;
	ZVAL_UNDEF(&property_legacyContainer_default_value);
	zend_string *property_legacyContainer_name = zend_string_init("legacyContainer", sizeof("legacyContainer") - 1, 1);
	zend_declare_typed_property(class_entry, property_legacyContainer_name, &property_legacyContainer_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_BOOL));
	zend_string_release(property_legacyContainer_name);

	return class_entry;
}

/* Registers a value class with six float properties, used as the type of the timings property in
   both Reply and Failure. None of them accepts null, so a stage that did not take place still
   needs a number once the object is filled. The type does not tell whether a value is a duration
   of one stage or a running total. */
static zend_class_entry *register_class_Cvssl_Timings(void)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Cvssl", "Timings", class_Cvssl_Timings_methods);
	class_entry = zend_register_internal_class_ex(&ce, NULL);
	class_entry->ce_flags |= ZEND_ACC_FINAL|ZEND_ACC_NO_DYNAMIC_PROPERTIES;

	zval property_resolve_default_value;
	ZVAL_UNDEF(&property_resolve_default_value);
	zend_string *property_resolve_name = zend_string_init("resolve", sizeof("resolve") - 1, 1);
	zend_declare_typed_property(class_entry, property_resolve_name, &property_resolve_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_DOUBLE));
	zend_string_release(property_resolve_name);

	zval property_connect_default_value;
	ZVAL_UNDEF(&property_connect_default_value);
	zend_string *property_connect_name = zend_string_init("connect", sizeof("connect") - 1, 1);
	zend_declare_typed_property(class_entry, property_connect_name, &property_connect_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_DOUBLE));
	zend_string_release(property_connect_name);

	zval property_handshake_default_value;
	ZVAL_UNDEF(&property_handshake_default_value);
	zend_string *property_handshake_name = zend_string_init("handshake", sizeof("handshake") - 1, 1);
	zend_declare_typed_property(class_entry, property_handshake_name, &property_handshake_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_DOUBLE));
	zend_string_release(property_handshake_name);

	zval property_write_default_value;
	ZVAL_UNDEF(&property_write_default_value);
	zend_string *property_write_name = zend_string_init("write", sizeof("write") - 1, 1);
	zend_declare_typed_property(class_entry, property_write_name, &property_write_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_DOUBLE));
	zend_string_release(property_write_name);

	zval property_firstByte_default_value;
	ZVAL_UNDEF(&property_firstByte_default_value);
	zend_string *property_firstByte_name = zend_string_init("firstByte", sizeof("firstByte") - 1, 1);
	zend_declare_typed_property(class_entry, property_firstByte_name, &property_firstByte_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_DOUBLE));
	zend_string_release(property_firstByte_name);

	zval property_total_default_value;
	ZVAL_UNDEF(&property_total_default_value);
	zend_string *property_total_name = zend_string_init("total", sizeof("total") - 1, 1);
	zend_declare_typed_property(class_entry, property_total_name, &property_total_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_DOUBLE));
	zend_string_release(property_total_name);

	return class_entry;
}

/* Registers the class that Client::send() returns on success. It has 13 public readonly properties
   and none is nullable, so scripts may read them without null tests once the object has been
   filled. Three hold objects of other types registered here: CertificateInfo, Timings and
   OcspStatus. */
static zend_class_entry *register_class_Cvssl_Reply(void)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Cvssl", "Reply", class_Cvssl_Reply_methods);
	class_entry = zend_register_internal_class_ex(&ce, NULL);
	/* Like the other result classes, Reply is final and closed to dynamic properties, but it does
	   not have NOT_SERIALIZABLE. That leaves PHP's default serialization, which writes the
	   declared properties, available for it. */
	class_entry->ce_flags |= ZEND_ACC_FINAL|ZEND_ACC_NO_DYNAMIC_PROPERTIES;

	/* PHP strings are binary and carry their length, so the body may contain NUL bytes. C code
	   that fills it has to pass the length rather than depend on a terminator. */
	zval property_body_default_value;
	ZVAL_UNDEF(&property_body_default_value);
	zend_string *property_body_name = zend_string_init("body", sizeof("body") - 1, 1);
	zend_declare_typed_property(class_entry, property_body_name, &property_body_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING));
	zend_string_release(property_body_name);

	zval property_protocol_default_value;
	ZVAL_UNDEF(&property_protocol_default_value);
	zend_string *property_protocol_name = zend_string_init("protocol", sizeof("protocol") - 1, 1);
	zend_declare_typed_property(class_entry, property_protocol_name, &property_protocol_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING));
	zend_string_release(property_protocol_name);

	zval property_cipher_default_value;
	ZVAL_UNDEF(&property_cipher_default_value);
	zend_string *property_cipher_name = zend_string_init("cipher", sizeof("cipher") - 1, 1);
	zend_declare_typed_property(class_entry, property_cipher_name, &property_cipher_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING));
	zend_string_release(property_cipher_name);

	zval property_resumed_default_value;
	ZVAL_UNDEF(&property_resumed_default_value);
	zend_string *property_resumed_name = zend_string_init("resumed", sizeof("resumed") - 1, 1);
	zend_declare_typed_property(class_entry, property_resumed_name, &property_resumed_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_BOOL));
	zend_string_release(property_resumed_name);

	zval property_seconds_default_value;
	ZVAL_UNDEF(&property_seconds_default_value);
	zend_string *property_seconds_name = zend_string_init("seconds", sizeof("seconds") - 1, 1);
	zend_declare_typed_property(class_entry, property_seconds_name, &property_seconds_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_DOUBLE));
	zend_string_release(property_seconds_name);

	/* The type is non-null, so a Reply is built with a CertificateInfo object in place. The object
	   can be shared, since its properties are readonly and its dates immutable. */
	zend_string *property_peerCertificate_class_Cvssl_CertificateInfo = zend_string_init("Cvssl\\CertificateInfo", sizeof("Cvssl\\CertificateInfo")-1, 1);
	zval property_peerCertificate_default_value;
	ZVAL_UNDEF(&property_peerCertificate_default_value);
	zend_string *property_peerCertificate_name = zend_string_init("peerCertificate", sizeof("peerCertificate") - 1, 1);
	zend_declare_typed_property(class_entry, property_peerCertificate_name, &property_peerCertificate_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_CLASS(property_peerCertificate_class_Cvssl_CertificateInfo, 0, 0));
	zend_string_release(property_peerCertificate_name);

	zval property_cleanClose_default_value;
	ZVAL_UNDEF(&property_cleanClose_default_value);
	zend_string *property_cleanClose_name = zend_string_init("cleanClose", sizeof("cleanClose") - 1, 1);
	zend_declare_typed_property(class_entry, property_cleanClose_name, &property_cleanClose_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_BOOL));
	zend_string_release(property_cleanClose_name);

	/* Timings is a nested object, separate from the seconds float above. Scripts reach a single
	   figure with two steps, as in reply->timings->handshake. */
	zend_string *property_timings_class_Cvssl_Timings = zend_string_init("Cvssl\\Timings", sizeof("Cvssl\\Timings")-1, 1);
	zval property_timings_default_value;
	ZVAL_UNDEF(&property_timings_default_value);
	zend_string *property_timings_name = zend_string_init("timings", sizeof("timings") - 1, 1);
	zend_declare_typed_property(class_entry, property_timings_name, &property_timings_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_CLASS(property_timings_class_Cvssl_Timings, 0, 0));
	zend_string_release(property_timings_name);

	/* The type here is plain string, while Failure::address is ?string. Code that handles both
	   classes needs a null test just for the failure side. */
	zval property_address_default_value;
	ZVAL_UNDEF(&property_address_default_value);
	zend_string *property_address_name = zend_string_init("address", sizeof("address") - 1, 1);
	zend_declare_typed_property(class_entry, property_address_name, &property_address_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING));
	zend_string_release(property_address_name);

	zval property_group_default_value;
	ZVAL_UNDEF(&property_group_default_value);
	zend_string *property_group_name = zend_string_init("group", sizeof("group") - 1, 1);
	zend_declare_typed_property(class_entry, property_group_name, &property_group_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING));
	zend_string_release(property_group_name);

	/* Typed as array because PHP has no typed arrays, so the element type is not enforced by the
	   engine. An empty array is a valid value, and a loop over it simply does nothing. warnings
	   below follows the same rule. */
	zval property_peerChain_default_value;
	ZVAL_UNDEF(&property_peerChain_default_value);
	zend_string *property_peerChain_name = zend_string_init("peerChain", sizeof("peerChain") - 1, 1);
	zend_declare_typed_property(class_entry, property_peerChain_name, &property_peerChain_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_ARRAY));
	zend_string_release(property_peerChain_name);

	zval property_warnings_default_value;
	ZVAL_UNDEF(&property_warnings_default_value);
	zend_string *property_warnings_name = zend_string_init("warnings", sizeof("warnings") - 1, 1);
	zend_declare_typed_property(class_entry, property_warnings_name, &property_warnings_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_ARRAY));
	zend_string_release(property_warnings_name);

	/* Holds a case of OcspStatus, which is an object. Compare it with === against a case, or read
	   its value property to get the integer from 0 to 4. */
	zend_string *property_ocspStatus_class_Cvssl_OcspStatus = zend_string_init("Cvssl\\OcspStatus", sizeof("Cvssl\\OcspStatus")-1, 1);
	zval property_ocspStatus_default_value;
	ZVAL_UNDEF(&property_ocspStatus_default_value);
	zend_string *property_ocspStatus_name = zend_string_init("ocspStatus", sizeof("ocspStatus") - 1, 1);
	zend_declare_typed_property(class_entry, property_ocspStatus_name, &property_ocspStatus_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_CLASS(property_ocspStatus_class_Cvssl_OcspStatus, 0, 0));
	zend_string_release(property_ocspStatus_name);

	return class_entry;
}

/* Registers the class that describes what went wrong. Cvssl\Exception carries it in its failure
   property, and Cvssl\last_error() is declared to return it or null. It has 12 public properties
   and one private one. Four of them, tlsAlert, verifyReason, openSslErrors and address, accept
   null, so scripts must test those before treating them as text. */
static zend_class_entry *register_class_Cvssl_Failure(void)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Cvssl", "Failure", class_Cvssl_Failure_methods);
	class_entry = zend_register_internal_class_ex(&ce, NULL);
	class_entry->ce_flags |= ZEND_ACC_FINAL|ZEND_ACC_NO_DYNAMIC_PROPERTIES;

	/* This property holds an ErrorCode object. Once a Failure is reached through an exception,
	   failure->code is that enum case, while getCode() on the exception is PHP's own inherited
	   value. */
	zend_string *property_code_class_Cvssl_ErrorCode = zend_string_init("Cvssl\\ErrorCode", sizeof("Cvssl\\ErrorCode")-1, 1);
	zval property_code_default_value;
	ZVAL_UNDEF(&property_code_default_value);
	zend_string *property_code_name = zend_string_init("code", sizeof("code") - 1, 1);
	zend_declare_typed_property(class_entry, property_code_name, &property_code_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_CLASS(property_code_class_Cvssl_ErrorCode, 0, 0));
	zend_string_release(property_code_name);

	zend_string *property_phase_class_Cvssl_Phase = zend_string_init("Cvssl\\Phase", sizeof("Cvssl\\Phase")-1, 1);
	zval property_phase_default_value;
	ZVAL_UNDEF(&property_phase_default_value);
	zend_string *property_phase_name = zend_string_init("phase", sizeof("phase") - 1, 1);
	zend_declare_typed_property(class_entry, property_phase_name, &property_phase_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_CLASS(property_phase_class_Cvssl_Phase, 0, 0));
	zend_string_release(property_phase_name);

	zval property_message_default_value;
	ZVAL_UNDEF(&property_message_default_value);
	zend_string *property_message_name = zend_string_init("message", sizeof("message") - 1, 1);
	zend_declare_typed_property(class_entry, property_message_name, &property_message_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING));
	zend_string_release(property_message_name);

	/* A second text beside message, also a non-null string. The two are independent properties, so
	   changing how one is worded does not affect the other. */
	zval property_legacyText_default_value;
	ZVAL_UNDEF(&property_legacyText_default_value);
	zend_string *property_legacyText_name = zend_string_init("legacyText", sizeof("legacyText") - 1, 1);
	zend_declare_typed_property(class_entry, property_legacyText_name, &property_legacyText_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING));
	zend_string_release(property_legacyText_name);

	/* Null is part of the type, which keeps an absent value apart from an empty string. */
	zval property_tlsAlert_default_value;
	ZVAL_UNDEF(&property_tlsAlert_default_value);
	zend_string *property_tlsAlert_name = zend_string_init("tlsAlert", sizeof("tlsAlert") - 1, 1);
	zend_declare_typed_property(class_entry, property_tlsAlert_name, &property_tlsAlert_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING|MAY_BE_NULL));
	zend_string_release(property_tlsAlert_name);

	/* An int without null, whereas the verifyReason text next to it may be null. The pair can
	   therefore hold a number without any text, and the text should be tested on its own. */
	zval property_verifyResult_default_value;
	ZVAL_UNDEF(&property_verifyResult_default_value);
	zend_string *property_verifyResult_name = zend_string_init("verifyResult", sizeof("verifyResult") - 1, 1);
	zend_declare_typed_property(class_entry, property_verifyResult_name, &property_verifyResult_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_LONG));
	zend_string_release(property_verifyResult_name);

	zval property_verifyReason_default_value;
	ZVAL_UNDEF(&property_verifyReason_default_value);
	zend_string *property_verifyReason_name = zend_string_init("verifyReason", sizeof("verifyReason") - 1, 1);
	zend_declare_typed_property(class_entry, property_verifyReason_name, &property_verifyReason_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING|MAY_BE_NULL));
	zend_string_release(property_verifyReason_name);

	zval property_openSslErrors_default_value;
	ZVAL_UNDEF(&property_openSslErrors_default_value);
	zend_string *property_openSslErrors_name = zend_string_init("openSslErrors", sizeof("openSslErrors") - 1, 1);
	zend_declare_typed_property(class_entry, property_openSslErrors_name, &property_openSslErrors_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING|MAY_BE_NULL));
	zend_string_release(property_openSslErrors_name);

	zval property_address_default_value;
	ZVAL_UNDEF(&property_address_default_value);
	zend_string *property_address_name = zend_string_init("address", sizeof("address") - 1, 1);
	zend_declare_typed_property(class_entry, property_address_name, &property_address_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING|MAY_BE_NULL));
	zend_string_release(property_address_name);

	zend_string *property_requestSent_class_Cvssl_RequestSent = zend_string_init("Cvssl\\RequestSent", sizeof("Cvssl\\RequestSent")-1, 1);
	zval property_requestSent_default_value;
	ZVAL_UNDEF(&property_requestSent_default_value);
	zend_string *property_requestSent_name = zend_string_init("requestSent", sizeof("requestSent") - 1, 1);
	zend_declare_typed_property(class_entry, property_requestSent_name, &property_requestSent_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_CLASS(property_requestSent_class_Cvssl_RequestSent, 0, 0));
	zend_string_release(property_requestSent_name);

	/* Declared as a non-null string, so the absence of any data has to be an empty string. A test
	   against null would not detect that; compare with an empty string or use strlen(). */
	zval property_partialBody_default_value;
	ZVAL_UNDEF(&property_partialBody_default_value);
	zend_string *property_partialBody_name = zend_string_init("partialBody", sizeof("partialBody") - 1, 1);
	zend_declare_typed_property(class_entry, property_partialBody_name, &property_partialBody_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING));
	zend_string_release(property_partialBody_name);

	zend_string *property_timings_class_Cvssl_Timings = zend_string_init("Cvssl\\Timings", sizeof("Cvssl\\Timings")-1, 1);
	zval property_timings_default_value;
	ZVAL_UNDEF(&property_timings_default_value);
	zend_string *property_timings_name = zend_string_init("timings", sizeof("timings") - 1, 1);
	zend_declare_typed_property(class_entry, property_timings_name, &property_timings_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_CLASS(property_timings_class_Cvssl_Timings, 0, 0));
	zend_string_release(property_timings_name);

	/* The one private property of the class. PHP code outside it gets an Error when reading it and
	   has requestMayHaveArrived() as the public bool answer. C code has to access it with Failure
	   as the scope, because private names are stored in mangled form together with the class name. */
	zval property_mayHaveArrived_default_value;
	ZVAL_UNDEF(&property_mayHaveArrived_default_value);
	zend_string *property_mayHaveArrived_name = zend_string_init("mayHaveArrived", sizeof("mayHaveArrived") - 1, 1);
	zend_declare_typed_property(class_entry, property_mayHaveArrived_name, &property_mayHaveArrived_default_value, ZEND_ACC_PRIVATE|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_BOOL));
	zend_string_release(property_mayHaveArrived_name);

	return class_entry;
}

/* Registers an integer-backed scale from 0 for Ok to 3 for Error. The values rise with severity,
   so the worst of a set can be found with max() over the value properties: for Info, Warning and
   Ok that is max(1, 2, 0), which gives 2, Warning. The numbering must stay ascending for this to
   work. */
static zend_class_entry *register_class_Cvssl_Severity(void)
{
	zend_class_entry *class_entry = zend_register_internal_enum("Cvssl\\Severity", IS_LONG, class_Cvssl_Severity_methods);

	zval enum_case_Ok_value;
	ZVAL_LONG(&enum_case_Ok_value, 0);
	zend_enum_add_case_cstr(class_entry, "Ok", &enum_case_Ok_value);

	zval enum_case_Info_value;
	ZVAL_LONG(&enum_case_Info_value, 1);
	zend_enum_add_case_cstr(class_entry, "Info", &enum_case_Info_value);

	zval enum_case_Warning_value;
	ZVAL_LONG(&enum_case_Warning_value, 2);
	zend_enum_add_case_cstr(class_entry, "Warning", &enum_case_Warning_value);

	zval enum_case_Error_value;
	ZVAL_LONG(&enum_case_Error_value, 3);
	zend_enum_add_case_cstr(class_entry, "Error", &enum_case_Error_value);

	return class_entry;
}

/* Registers 58 integer-backed cases in ascending order. The numbers are spread over blocks, for
   example 100 to 104 for files, 110 to 116 for loaded credentials, 310 to 318 for the server
   certificate and 900 for a skipped stage. The gaps leave room for new cases without renumbering:
   105 is free, so tryFrom(105) returns null. The value says nothing about severity, which Finding
   holds separately. */
static zend_class_entry *register_class_Cvssl_FindingCode(void)
{
	zend_class_entry *class_entry = zend_register_internal_enum("Cvssl\\FindingCode", IS_LONG, class_Cvssl_FindingCode_methods);

	zval enum_case_Unknown_value;
	ZVAL_LONG(&enum_case_Unknown_value, 0);
	zend_enum_add_case_cstr(class_entry, "Unknown", &enum_case_Unknown_value);

	/* 100 is also the value of ErrorCode::LoadFailed. The two enums are separate types, so a
	   stored integer must be kept together with the knowledge of which enum it came from. */
	zval enum_case_NoCredentials_value;
	ZVAL_LONG(&enum_case_NoCredentials_value, 100);
	zend_enum_add_case_cstr(class_entry, "NoCredentials", &enum_case_NoCredentials_value);

	zval enum_case_FileReadable_value;
	ZVAL_LONG(&enum_case_FileReadable_value, 101);
	zend_enum_add_case_cstr(class_entry, "FileReadable", &enum_case_FileReadable_value);

	zval enum_case_FileMissing_value;
	ZVAL_LONG(&enum_case_FileMissing_value, 102);
	zend_enum_add_case_cstr(class_entry, "FileMissing", &enum_case_FileMissing_value);

	zval enum_case_FileUnreadable_value;
	ZVAL_LONG(&enum_case_FileUnreadable_value, 103);
	zend_enum_add_case_cstr(class_entry, "FileUnreadable", &enum_case_FileUnreadable_value);

	zval enum_case_FileNotRegular_value;
	ZVAL_LONG(&enum_case_FileNotRegular_value, 104);
	zend_enum_add_case_cstr(class_entry, "FileNotRegular", &enum_case_FileNotRegular_value);

	/* A new block starts at 110, leaving 105 to 109 unused. Success and failure cases share each
	   block: 110 is CredentialsLoaded while 111 to 116 name problems, so a range test does not
	   separate good results from bad ones. */
	zval enum_case_CredentialsLoaded_value;
	ZVAL_LONG(&enum_case_CredentialsLoaded_value, 110);
	zend_enum_add_case_cstr(class_entry, "CredentialsLoaded", &enum_case_CredentialsLoaded_value);

	zval enum_case_KeyMismatch_value;
	ZVAL_LONG(&enum_case_KeyMismatch_value, 111);
	zend_enum_add_case_cstr(class_entry, "KeyMismatch", &enum_case_KeyMismatch_value);

	zval enum_case_PassphraseMissing_value;
	ZVAL_LONG(&enum_case_PassphraseMissing_value, 112);
	zend_enum_add_case_cstr(class_entry, "PassphraseMissing", &enum_case_PassphraseMissing_value);

	zval enum_case_PassphraseWrong_value;
	ZVAL_LONG(&enum_case_PassphraseWrong_value, 113);
	zend_enum_add_case_cstr(class_entry, "PassphraseWrong", &enum_case_PassphraseWrong_value);

	zval enum_case_Pkcs12Legacy_value;
	ZVAL_LONG(&enum_case_Pkcs12Legacy_value, 114);
	zend_enum_add_case_cstr(class_entry, "Pkcs12Legacy", &enum_case_Pkcs12Legacy_value);

	zval enum_case_WrongForm_value;
	ZVAL_LONG(&enum_case_WrongForm_value, 115);
	zend_enum_add_case_cstr(class_entry, "WrongForm", &enum_case_WrongForm_value);

	zval enum_case_CredentialsUnusable_value;
	ZVAL_LONG(&enum_case_CredentialsUnusable_value, 116);
	zend_enum_add_case_cstr(class_entry, "CredentialsUnusable", &enum_case_CredentialsUnusable_value);

	/* The block from 120 to 128 deals with the client certificate and its chain. Similar names
	   with the Server prefix appear at 310 to 318, so take care to choose the right side when
	   matching on a case. */
	zval enum_case_ClientCertUsage_value;
	ZVAL_LONG(&enum_case_ClientCertUsage_value, 120);
	zend_enum_add_case_cstr(class_entry, "ClientCertUsage", &enum_case_ClientCertUsage_value);

	zval enum_case_ClientCertNoClientAuth_value;
	ZVAL_LONG(&enum_case_ClientCertNoClientAuth_value, 121);
	zend_enum_add_case_cstr(class_entry, "ClientCertNoClientAuth", &enum_case_ClientCertNoClientAuth_value);

	zval enum_case_ClientChainComplete_value;
	ZVAL_LONG(&enum_case_ClientChainComplete_value, 122);
	zend_enum_add_case_cstr(class_entry, "ClientChainComplete", &enum_case_ClientChainComplete_value);

	zval enum_case_ClientChainIncomplete_value;
	ZVAL_LONG(&enum_case_ClientChainIncomplete_value, 123);
	zend_enum_add_case_cstr(class_entry, "ClientChainIncomplete", &enum_case_ClientChainIncomplete_value);

	zval enum_case_ClientChainHasRoot_value;
	ZVAL_LONG(&enum_case_ClientChainHasRoot_value, 124);
	zend_enum_add_case_cstr(class_entry, "ClientChainHasRoot", &enum_case_ClientChainHasRoot_value);

	zval enum_case_ClientCertValid_value;
	ZVAL_LONG(&enum_case_ClientCertValid_value, 125);
	zend_enum_add_case_cstr(class_entry, "ClientCertValid", &enum_case_ClientCertValid_value);

	zval enum_case_ClientCertExpired_value;
	ZVAL_LONG(&enum_case_ClientCertExpired_value, 126);
	zend_enum_add_case_cstr(class_entry, "ClientCertExpired", &enum_case_ClientCertExpired_value);

	zval enum_case_ClientCertNotYetValid_value;
	ZVAL_LONG(&enum_case_ClientCertNotYetValid_value, 127);
	zend_enum_add_case_cstr(class_entry, "ClientCertNotYetValid", &enum_case_ClientCertNotYetValid_value);

	zval enum_case_ClientCertExpiresSoon_value;
	ZVAL_LONG(&enum_case_ClientCertExpiresSoon_value, 128);
	zend_enum_add_case_cstr(class_entry, "ClientCertExpiresSoon", &enum_case_ClientCertExpiresSoon_value);

	/* TrustLoaded and TrustUnusable have a block of their own at 130 and 131. They end the 1xx
	   group, and the next value used is 200. */
	zval enum_case_TrustLoaded_value;
	ZVAL_LONG(&enum_case_TrustLoaded_value, 130);
	zend_enum_add_case_cstr(class_entry, "TrustLoaded", &enum_case_TrustLoaded_value);

	zval enum_case_TrustUnusable_value;
	ZVAL_LONG(&enum_case_TrustUnusable_value, 131);
	zend_enum_add_case_cstr(class_entry, "TrustUnusable", &enum_case_TrustUnusable_value);

	zval enum_case_Resolved_value;
	ZVAL_LONG(&enum_case_Resolved_value, 200);
	zend_enum_add_case_cstr(class_entry, "Resolved", &enum_case_Resolved_value);

	zval enum_case_ResolveFailed_value;
	ZVAL_LONG(&enum_case_ResolveFailed_value, 201);
	zend_enum_add_case_cstr(class_entry, "ResolveFailed", &enum_case_ResolveFailed_value);

	/* Address results begin at 210, apart from name resolution at 200 and 201. Four outcomes are
	   kept distinct: answered, refused, timed out and failed for another reason. */
	zval enum_case_AddressAnswered_value;
	ZVAL_LONG(&enum_case_AddressAnswered_value, 210);
	zend_enum_add_case_cstr(class_entry, "AddressAnswered", &enum_case_AddressAnswered_value);

	zval enum_case_AddressRefused_value;
	ZVAL_LONG(&enum_case_AddressRefused_value, 211);
	zend_enum_add_case_cstr(class_entry, "AddressRefused", &enum_case_AddressRefused_value);

	zval enum_case_AddressTimedOut_value;
	ZVAL_LONG(&enum_case_AddressTimedOut_value, 212);
	zend_enum_add_case_cstr(class_entry, "AddressTimedOut", &enum_case_AddressTimedOut_value);

	zval enum_case_AddressFailed_value;
	ZVAL_LONG(&enum_case_AddressFailed_value, 213);
	zend_enum_add_case_cstr(class_entry, "AddressFailed", &enum_case_AddressFailed_value);

	/* Accepted and refused are separate cases for each protocol version, so one diagnosis can
	   hold, say, 301 for TLS 1.3 together with 302 for TLS 1.2. */
	zval enum_case_Tls13Accepted_value;
	ZVAL_LONG(&enum_case_Tls13Accepted_value, 300);
	zend_enum_add_case_cstr(class_entry, "Tls13Accepted", &enum_case_Tls13Accepted_value);

	zval enum_case_Tls13Refused_value;
	ZVAL_LONG(&enum_case_Tls13Refused_value, 301);
	zend_enum_add_case_cstr(class_entry, "Tls13Refused", &enum_case_Tls13Refused_value);

	zval enum_case_Tls12Accepted_value;
	ZVAL_LONG(&enum_case_Tls12Accepted_value, 302);
	zend_enum_add_case_cstr(class_entry, "Tls12Accepted", &enum_case_Tls12Accepted_value);

	zval enum_case_Tls12Refused_value;
	ZVAL_LONG(&enum_case_Tls12Refused_value, 303);
	zend_enum_add_case_cstr(class_entry, "Tls12Refused", &enum_case_Tls12Refused_value);

	zval enum_case_NotTls_value;
	ZVAL_LONG(&enum_case_NotTls_value, 304);
	zend_enum_add_case_cstr(class_entry, "NotTls", &enum_case_NotTls_value);

	zval enum_case_ServerCertOk_value;
	ZVAL_LONG(&enum_case_ServerCertOk_value, 310);
	zend_enum_add_case_cstr(class_entry, "ServerCertOk", &enum_case_ServerCertOk_value);

	zval enum_case_ServerNameMismatch_value;
	ZVAL_LONG(&enum_case_ServerNameMismatch_value, 311);
	zend_enum_add_case_cstr(class_entry, "ServerNameMismatch", &enum_case_ServerNameMismatch_value);

	zval enum_case_ServerChainIncomplete_value;
	ZVAL_LONG(&enum_case_ServerChainIncomplete_value, 312);
	zend_enum_add_case_cstr(class_entry, "ServerChainIncomplete", &enum_case_ServerChainIncomplete_value);

	zval enum_case_ServerCertExpired_value;
	ZVAL_LONG(&enum_case_ServerCertExpired_value, 313);
	zend_enum_add_case_cstr(class_entry, "ServerCertExpired", &enum_case_ServerCertExpired_value);

	zval enum_case_ServerCertNotYetValid_value;
	ZVAL_LONG(&enum_case_ServerCertNotYetValid_value, 314);
	zend_enum_add_case_cstr(class_entry, "ServerCertNotYetValid", &enum_case_ServerCertNotYetValid_value);

	zval enum_case_ServerUntrustedRoot_value;
	ZVAL_LONG(&enum_case_ServerUntrustedRoot_value, 315);
	zend_enum_add_case_cstr(class_entry, "ServerUntrustedRoot", &enum_case_ServerUntrustedRoot_value);

	zval enum_case_ClockSkew_value;
	ZVAL_LONG(&enum_case_ClockSkew_value, 316);
	zend_enum_add_case_cstr(class_entry, "ClockSkew", &enum_case_ClockSkew_value);

	zval enum_case_ServerCertRefused_value;
	ZVAL_LONG(&enum_case_ServerCertRefused_value, 317);
	zend_enum_add_case_cstr(class_entry, "ServerCertRefused", &enum_case_ServerCertRefused_value);

	zval enum_case_ServerCertRevoked_value;
	ZVAL_LONG(&enum_case_ServerCertRevoked_value, 318);
	zend_enum_add_case_cstr(class_entry, "ServerCertRevoked", &enum_case_ServerCertRevoked_value);

	zval enum_case_ClientCaMatch_value;
	ZVAL_LONG(&enum_case_ClientCaMatch_value, 320);
	zend_enum_add_case_cstr(class_entry, "ClientCaMatch", &enum_case_ClientCaMatch_value);

	zval enum_case_ClientCaMismatch_value;
	ZVAL_LONG(&enum_case_ClientCaMismatch_value, 321);
	zend_enum_add_case_cstr(class_entry, "ClientCaMismatch", &enum_case_ClientCaMismatch_value);

	zval enum_case_NoClientCertRequest_value;
	ZVAL_LONG(&enum_case_NoClientCertRequest_value, 322);
	zend_enum_add_case_cstr(class_entry, "NoClientCertRequest", &enum_case_NoClientCertRequest_value);

	/* ClientCaAny is numbered 323, after the no-request case at 322, and is a result separate from
	   both match and mismatch. Code that handles just 320 and 321 would leave 322 and 323
	   uncovered. */
	zval enum_case_ClientCaAny_value;
	ZVAL_LONG(&enum_case_ClientCaAny_value, 323);
	zend_enum_add_case_cstr(class_entry, "ClientCaAny", &enum_case_ClientCaAny_value);

	zval enum_case_SigalgsMatch_value;
	ZVAL_LONG(&enum_case_SigalgsMatch_value, 330);
	zend_enum_add_case_cstr(class_entry, "SigalgsMatch", &enum_case_SigalgsMatch_value);

	zval enum_case_SigalgsMismatch_value;
	ZVAL_LONG(&enum_case_SigalgsMismatch_value, 331);
	zend_enum_add_case_cstr(class_entry, "SigalgsMismatch", &enum_case_SigalgsMismatch_value);

	/* The last 3xx block runs from 340 to 346. HandshakeOk at 340 and CertAccepted at 343 are
	   separate cases, so the first should not be read as implying the second; 344 names a refusal
	   that comes after the handshake. */
	zval enum_case_HandshakeOk_value;
	ZVAL_LONG(&enum_case_HandshakeOk_value, 340);
	zend_enum_add_case_cstr(class_entry, "HandshakeOk", &enum_case_HandshakeOk_value);

	zval enum_case_ServerAlert_value;
	ZVAL_LONG(&enum_case_ServerAlert_value, 341);
	zend_enum_add_case_cstr(class_entry, "ServerAlert", &enum_case_ServerAlert_value);

	zval enum_case_HandshakeFailed_value;
	ZVAL_LONG(&enum_case_HandshakeFailed_value, 342);
	zend_enum_add_case_cstr(class_entry, "HandshakeFailed", &enum_case_HandshakeFailed_value);

	zval enum_case_CertAccepted_value;
	ZVAL_LONG(&enum_case_CertAccepted_value, 343);
	zend_enum_add_case_cstr(class_entry, "CertAccepted", &enum_case_CertAccepted_value);

	zval enum_case_CertRefusedAfterHandshake_value;
	ZVAL_LONG(&enum_case_CertRefusedAfterHandshake_value, 344);
	zend_enum_add_case_cstr(class_entry, "CertRefusedAfterHandshake", &enum_case_CertRefusedAfterHandshake_value);

	zval enum_case_KeyExchangeNotPostQuantum_value;
	ZVAL_LONG(&enum_case_KeyExchangeNotPostQuantum_value, 345);
	zend_enum_add_case_cstr(class_entry, "KeyExchangeNotPostQuantum", &enum_case_KeyExchangeNotPostQuantum_value);

	zval enum_case_TlsOptionsRefused_value;
	ZVAL_LONG(&enum_case_TlsOptionsRefused_value, 346);
	zend_enum_add_case_cstr(class_entry, "TlsOptionsRefused", &enum_case_TlsOptionsRefused_value);

	/* 900 lies well above the other groups, so further blocks can be added from 347 up to 899
	   while this case stays last in both number and declaration order. */
	zval enum_case_StageSkipped_value;
	ZVAL_LONG(&enum_case_StageSkipped_value, 900);
	zend_enum_add_case_cstr(class_entry, "StageSkipped", &enum_case_StageSkipped_value);

	return class_entry;
}

/* Registers one entry of a diagnosis: a code for programs, a severity, and three texts. None of
   the five properties accepts null, so a finding with nothing to advise still needs a string in
   remedy. */
static zend_class_entry *register_class_Cvssl_Finding(void)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Cvssl", "Finding", class_Cvssl_Finding_methods);
	class_entry = zend_register_internal_class_ex(&ce, NULL);
	class_entry->ce_flags |= ZEND_ACC_FINAL|ZEND_ACC_NO_DYNAMIC_PROPERTIES;

	zend_string *property_code_class_Cvssl_FindingCode = zend_string_init("Cvssl\\FindingCode", sizeof("Cvssl\\FindingCode")-1, 1);
	zval property_code_default_value;
	ZVAL_UNDEF(&property_code_default_value);
	zend_string *property_code_name = zend_string_init("code", sizeof("code") - 1, 1);
	zend_declare_typed_property(class_entry, property_code_name, &property_code_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_CLASS(property_code_class_Cvssl_FindingCode, 0, 0));
	zend_string_release(property_code_name);

	/* Severity is stored next to the code instead of being derived from it, so the same
	   FindingCode may occur with different severities. Filter on this property, not on the numeric
	   range of the code. */
	zend_string *property_severity_class_Cvssl_Severity = zend_string_init("Cvssl\\Severity", sizeof("Cvssl\\Severity")-1, 1);
	zval property_severity_default_value;
	ZVAL_UNDEF(&property_severity_default_value);
	zend_string *property_severity_name = zend_string_init("severity", sizeof("severity") - 1, 1);
	zend_declare_typed_property(class_entry, property_severity_name, &property_severity_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_CLASS(property_severity_class_Cvssl_Severity, 0, 0));
	zend_string_release(property_severity_name);

	zval property_check_default_value;
	ZVAL_UNDEF(&property_check_default_value);
	zend_string *property_check_name = zend_string_init("check", sizeof("check") - 1, 1);
	zend_declare_typed_property(class_entry, property_check_name, &property_check_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING));
	zend_string_release(property_check_name);

	zval property_message_default_value;
	ZVAL_UNDEF(&property_message_default_value);
	zend_string *property_message_name = zend_string_init("message", sizeof("message") - 1, 1);
	zend_declare_typed_property(class_entry, property_message_name, &property_message_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING));
	zend_string_release(property_message_name);

	zval property_remedy_default_value;
	ZVAL_UNDEF(&property_remedy_default_value);
	zend_string *property_remedy_name = zend_string_init("remedy", sizeof("remedy") - 1, 1);
	zend_declare_typed_property(class_entry, property_remedy_name, &property_remedy_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_STRING));
	zend_string_release(property_remedy_name);

	return class_entry;
}

/* Registers the class returned by Client::diagnose(). It exposes the list of findings and offers
   ok() as a bool answer, while its second property, wouldSucceed, is private. */
static zend_class_entry *register_class_Cvssl_Diagnosis(void)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Cvssl", "Diagnosis", class_Cvssl_Diagnosis_methods);
	class_entry = zend_register_internal_class_ex(&ce, NULL);
	class_entry->ce_flags |= ZEND_ACC_FINAL|ZEND_ACC_NO_DYNAMIC_PROPERTIES;

	/* The engine checks only that this is an array, so the C code that fills it is responsible for
	   the elements. Since the property is readonly, scripts cannot append to it; they have to copy
	   it to a variable first. */
	zval property_findings_default_value;
	ZVAL_UNDEF(&property_findings_default_value);
	zend_string *property_findings_name = zend_string_init("findings", sizeof("findings") - 1, 1);
	zend_declare_typed_property(class_entry, property_findings_name, &property_findings_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_ARRAY));
	zend_string_release(property_findings_name);

	/* Private, so scripts get an Error if they read it directly. Keeping it apart from findings
	   means the outcome is stored in its own right and need not be worked out again from the
	   severities. */
	zval property_wouldSucceed_default_value;
	ZVAL_UNDEF(&property_wouldSucceed_default_value);
	zend_string *property_wouldSucceed_name = zend_string_init("wouldSucceed", sizeof("wouldSucceed") - 1, 1);
	zend_declare_typed_property(class_entry, property_wouldSucceed_name, &property_wouldSucceed_default_value, ZEND_ACC_PRIVATE|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_BOOL));
	zend_string_release(property_wouldSucceed_name);

	return class_entry;
}

/* Registers the base of the extension's exceptions. The caller passes the class entry of PHP's
   Exception, which must already exist. This function has to run before the nine functions below,
   because each takes the entry returned here as its parent. The class gets no FINAL flag, which is
   what allows those subclasses and also lets PHP code extend it. */
static zend_class_entry *register_class_Cvssl_Exception(zend_class_entry *class_entry_Exception)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Cvssl", "Exception", class_Cvssl_Exception_methods);
	/* Inheritance is carried out at this point, which gives the class the message, code, previous
	   and trace handling of Exception. A NULL parent would produce a class that cannot be thrown. */
	class_entry = zend_register_internal_class_ex(&ce, class_entry_Exception);

	/* Adds the one property that the parent lacks. The constructor is inherited and knows nothing
	   about it, so an exception created in PHP with new has failure uninitialised, and reading it
	   throws an Error. C code that throws must set it on the new object. */
	zend_string *property_failure_class_Cvssl_Failure = zend_string_init("Cvssl\\Failure", sizeof("Cvssl\\Failure")-1, 1);
	zval property_failure_default_value;
	ZVAL_UNDEF(&property_failure_default_value);
	zend_string *property_failure_name = zend_string_init("failure", sizeof("failure") - 1, 1);
	zend_declare_typed_property(class_entry, property_failure_name, &property_failure_default_value, ZEND_ACC_PUBLIC|ZEND_ACC_READONLY, NULL, (zend_type) ZEND_TYPE_INIT_CLASS(property_failure_class_Cvssl_Failure, 0, 0));
	zend_string_release(property_failure_name);

	/* The property is declared before this return, so subclasses registered with the returned
	   entry inherit failure without declaring it again. */
	return class_entry;
}

/* Registers a direct child of Cvssl\Exception. It adds neither properties nor methods, so its
   purpose is to be selectable in a catch clause; details are still read from the inherited failure
   property. */
static zend_class_entry *register_class_Cvssl_CredentialException(zend_class_entry *class_entry_Cvssl_Exception)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Cvssl", "CredentialException", class_Cvssl_CredentialException_methods);
	/* The parent is used here to copy its property and method tables into the child. Anything
	   added to the parent afterwards would not reach this class, so the base has to be complete
	   first. */
	class_entry = zend_register_internal_class_ex(&ce, class_entry_Cvssl_Exception);

	return class_entry;
}

/* A sibling of CredentialException, not a relative by inheritance. A script that wants to handle
   both needs a multi-catch with both names or the common base class. */
static zend_class_entry *register_class_Cvssl_TrustException(zend_class_entry *class_entry_Cvssl_Exception)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Cvssl", "TrustException", class_Cvssl_TrustException_methods);
	class_entry = zend_register_internal_class_ex(&ce, class_entry_Cvssl_Exception);

	return class_entry;
}

/* TimeoutException does not extend this class. A catch for ConnectException therefore lets a
   timeout pass through, even one that happened while connecting, if it is thrown as
   TimeoutException. */
static zend_class_entry *register_class_Cvssl_ConnectException(zend_class_entry *class_entry_Cvssl_Exception)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Cvssl", "ConnectException", class_Cvssl_ConnectException_methods);
	class_entry = zend_register_internal_class_ex(&ce, class_entry_Cvssl_Exception);

	return class_entry;
}

/* Registered directly under the base. Since the type alone does not say which step ran out of
   time, scripts can look at failure->phase for that. */
static zend_class_entry *register_class_Cvssl_TimeoutException(zend_class_entry *class_entry_Cvssl_Exception)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Cvssl", "TimeoutException", class_Cvssl_TimeoutException_methods);
	class_entry = zend_register_internal_class_ex(&ce, class_entry_Cvssl_Exception);

	return class_entry;
}

/* Neither CertificateRejectedException nor PinMismatchException derives from this class, so
   catching it does not cover them. Making either one a child would change which existing catch
   blocks run. */
static zend_class_entry *register_class_Cvssl_PeerVerificationException(zend_class_entry *class_entry_Cvssl_Exception)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Cvssl", "PeerVerificationException", class_Cvssl_PeerVerificationException_methods);
	class_entry = zend_register_internal_class_ex(&ce, class_entry_Cvssl_Exception);

	return class_entry;
}

/* In scripts with several catch blocks, the order among these siblings does not matter, but a
   block for Cvssl\Exception must come last, since PHP takes the first block that matches. */
static zend_class_entry *register_class_Cvssl_CertificateRejectedException(zend_class_entry *class_entry_Cvssl_Exception)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Cvssl", "CertificateRejectedException", class_Cvssl_CertificateRejectedException_methods);
	class_entry = zend_register_internal_class_ex(&ce, class_entry_Cvssl_Exception);

	return class_entry;
}

/* Has its own type although ErrorCode also has a PinMismatch case. The type serves catch clauses,
   and the enum case in failure->code serves code that has the Failure object without an exception. */
static zend_class_entry *register_class_Cvssl_PinMismatchException(zend_class_entry *class_entry_Cvssl_Exception)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Cvssl", "PinMismatchException", class_Cvssl_PinMismatchException_methods);
	class_entry = zend_register_internal_class_ex(&ce, class_entry_Cvssl_Exception);

	return class_entry;
}

/* Takes the Cvssl\Exception entry, not PHP's own Exception. Both have the same C type, so the
   compiler would accept the wrong one; the class would then lack failure and escape a catch for
   the base. */
static zend_class_entry *register_class_Cvssl_ProtocolException(zend_class_entry *class_entry_Cvssl_Exception)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Cvssl", "ProtocolException", class_Cvssl_ProtocolException_methods);
	class_entry = zend_register_internal_class_ex(&ce, class_entry_Cvssl_Exception);

	return class_entry;
}

/* The ninth and last child of the base. ErrorCode has several reply cases, NoReply, ReplyTooLarge,
   ReplyRejected and ReplyTruncated, but there is a single reply exception type, so the finer
   distinction has to come from failure->code. */
static zend_class_entry *register_class_Cvssl_ReplyException(zend_class_entry *class_entry_Cvssl_Exception)
{
	zend_class_entry ce, *class_entry;

	INIT_NS_CLASS_ENTRY(ce, "Cvssl", "ReplyException", class_Cvssl_ReplyException_methods);
	class_entry = zend_register_internal_class_ex(&ce, class_entry_Cvssl_Exception);

	return class_entry;
}
