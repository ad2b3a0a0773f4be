/* The C face of the Swift bridge to the system's on-device model framework. Both sides include this
 * header: foundation_models_bridge.swift defines these functions (@_cdecl) and
 * foundation_models_model.cc calls them to implement model.h.
 *
 * Threads: the calls below come from a plain thread of the program's own (not one of Swift's),
 * which they may block. px_fm_serve_main_queue() takes the main thread for good, so that the
 * framework can use the main queue meanwhile; it is the main thread's only call.
 *
 * Calling order and ownership: px_fm_availability() first, px_fm_context_size() only when it said
 * available. px_fm_model_create() gives a model for a use case and guardrail level that
 * px_fm_model_release() ends; every call that takes a model takes NULL for the default one.
 * px_fm_schema_create() gives a schema that px_fm_schema_release() ends.
 * px_fm_session_create() gives a session that px_fm_session_release() ends (it keeps its model
 * alive by itself); px_fm_stream_start()
 * on it gives a stream that px_fm_stream_release() ends (the stream keeps its session, and its
 * schema, alive by itself). px_fm_stream_next() is called from one thread at a time, until it
 * gives the end or a failure. Nothing one side allocates is freed by the other except through these
 * release functions.
 *
 * Text crosses as a pointer and a byte count, UTF-8, never NUL-terminated: NUL is an ordinary byte.
 * Every state and case crosses as one of the small enums below; the mapping to the program's codes
 * stays in C++. */
#ifndef PENDRIX_INFER_FOUNDATION_MODELS_BRIDGE_H_
#define PENDRIX_INFER_FOUNDATION_MODELS_BRIDGE_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* Imported into Swift as closed enums, so the bridge's switches over them need no default. */
#if defined(__has_attribute)
#if __has_attribute(enum_extensibility)
#define PX_FM_CLOSED_ENUM __attribute__((enum_extensibility(closed)))
#endif
#endif
#ifndef PX_FM_CLOSED_ENUM
#define PX_FM_CLOSED_ENUM
#endif

#if defined(__has_attribute)
#if __has_attribute(noreturn)
#define PX_FM_NORETURN __attribute__((noreturn))
#endif
#endif
#ifndef PX_FM_NORETURN
#define PX_FM_NORETURN
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The default model's state; "Other" is any reason the bridge does not name. */
typedef enum PX_FM_CLOSED_ENUM PxFmAvailability {
  PxFmAvailabilityAvailable,
  PxFmAvailabilityDeviceNotEligible,
  PxFmAvailabilityAppleIntelligenceNotEnabled,
  PxFmAvailabilityModelNotReady,
  PxFmAvailabilityOther,
} PxFmAvailability;

/* What px_fm_stream_next() delivered. */
typedef enum PX_FM_CLOSED_ENUM PxFmElement {
  PxFmElementSnapshot,     /* the text went to the sink */
  PxFmElementEnd,          /* the stream ended without error */
  PxFmElementModelError,   /* the framework's own model error; its case is in *errorCase */
  PxFmElementOtherFailure, /* a failure of any other type */
} PxFmElement;

/* The case of a model error; "Other" is any case the bridge does not name. */
typedef enum PX_FM_CLOSED_ENUM PxFmErrorCase {
  PxFmErrorCaseContextSizeExceeded,
  PxFmErrorCaseRateLimited,
  PxFmErrorCaseGuardrailViolation,
  PxFmErrorCaseRefusal,
  PxFmErrorCaseUnsupportedLanguageOrLocale,
  PxFmErrorCaseOther,
} PxFmErrorCase;

/* A model error: its case, and for an exceeded context what the framework says of it (each 0
 * when it says nothing). */
typedef struct PxFmFailure {
  PxFmErrorCase errorCase;
  int64_t contextSize;
  int64_t tokenCount;
} PxFmFailure;

/* What a snapshot says the response has cost so far. */
typedef struct PxFmUsage {
  int64_t inputTokens;
  int64_t outputTokens;
} PxFmUsage;

/* How a count ended. */
typedef enum PX_FM_CLOSED_ENUM PxFmCountOutcome {
  PxFmCountDone,         /* the figure is in *count */
  PxFmCountModelError,   /* the framework's own model error, in *failure */
  PxFmCountOtherFailure, /* a failure of any other type */
} PxFmCountOutcome;

/* The framework's use cases and guardrail levels. */
typedef enum PX_FM_CLOSED_ENUM PxFmUseCase {
  PxFmUseCaseGeneral,
  PxFmUseCaseContentTagging,
} PxFmUseCase;

typedef enum PX_FM_CLOSED_ENUM PxFmGuardrails {
  PxFmGuardrailsDefault,
  PxFmGuardrailsPermissiveContentTransformations,
} PxFmGuardrails;

/* One entry of a transcript, as text. */
typedef enum PX_FM_CLOSED_ENUM PxFmEntryKind {
  PxFmEntryInstructions,
  PxFmEntryPrompt,
  PxFmEntryResponse,
} PxFmEntryKind;

typedef struct PxFmEntry {
  PxFmEntryKind kind;
  const uint8_t* text; /* may be NULL when length is 0 */
  size_t length;
} PxFmEntry;

/* How sampling picks tokens; Default leaves it to the framework. */
typedef enum PX_FM_CLOSED_ENUM PxFmSampling {
  PxFmSamplingDefault,
  PxFmSamplingGreedy,
  PxFmSamplingTopK, /* at random among the topK likeliest */
  PxFmSamplingTopP, /* at random among the likeliest whose probabilities add up to topP */
} PxFmSampling;

/* The options of one response. A value whose has-flag is false is left to the framework. */
typedef struct PxFmOptions {
  PxFmSampling sampling;
  int64_t topK;
  double topP;
  bool hasSeed; /* TopK and TopP only */
  uint64_t seed;
  bool hasTemperature;
  double temperature;
  bool hasMaximumResponseTokens;
  int64_t maximumResponseTokens; /* unchanged, no range check */
} PxFmOptions;

/* A text that may be absent: present false is absent, whatever bytes and length say. */
typedef struct PxFmText {
  const uint8_t* bytes; /* may be NULL when length is 0 */
  size_t length;
  bool present;
} PxFmText;

/* What a node of a schema stands for. */
typedef enum PX_FM_CLOSED_ENUM PxFmSchemaKind {
  PxFmSchemaObject,       /* named; its properties are properties[first, first + count), in order */
  PxFmSchemaArray,        /* its element is nodes[first]; hasMinimum/minimum and hasMaximum/maximum bound the count */
  PxFmSchemaAnyOf,        /* named; one of the nodes choices[first, first + count) */
  PxFmSchemaStringChoice, /* named; one of the texts strings[first, first + count) */
  PxFmSchemaString,       /* guides: constant and pattern, each when present */
  PxFmSchemaInteger,      /* guides: hasMinimum/minimum, hasMaximum/maximum */
  PxFmSchemaNumber,       /* guides: hasMinimum/numberMinimum, hasMaximum/numberMaximum */
  PxFmSchemaBoolean,
  PxFmSchemaReference,    /* the named node called name: the root or one of the dependencies */
} PxFmSchemaKind;

/* One node of a schema; only the members its kind names are read. */
typedef struct PxFmSchemaNode {
  PxFmSchemaKind kind;
  PxFmText name;        /* Object, AnyOf, StringChoice: its own; Reference: the one it names */
  PxFmText description; /* Object, AnyOf, StringChoice */
  size_t first;
  size_t count;
  PxFmText constant; /* String */
  PxFmText pattern;  /* String: a regular expression, not anchored */
  bool hasMinimum;
  bool hasMaximum;
  int64_t minimum; /* Integer: the least value; Array: the fewest elements */
  int64_t maximum; /* Integer: the greatest value; Array: the most elements */
  double numberMinimum;
  double numberMaximum;
} PxFmSchemaNode;

/* One property of an object node. */
typedef struct PxFmSchemaProperty {
  PxFmText name;
  PxFmText description;
  size_t node;
  bool optional;
} PxFmSchemaProperty;

/* A whole schema: every node comes after the nodes it holds (first, choices), so it is built in one
 * pass; recursion goes through references only. A node without a name may be held in several
 * places; a named one is held in one place at most, or is the root or a dependency, so that the
 * framework never meets its name twice. Nodes neither the root, a dependency nor held are passed
 * over. All of it is read during px_fm_schema_create() only. */
typedef struct PxFmSchemaTree {
  const PxFmSchemaNode* nodes;
  size_t nodeCount;
  const PxFmSchemaProperty* properties;
  size_t propertyCount;
  const size_t* choices;
  size_t choiceCount;
  const PxFmText* strings;
  size_t stringCount;
  const size_t* dependencies; /* the named nodes references may name, the root excepted */
  size_t dependencyCount;
  size_t root;
} PxFmSchemaTree;

/* Why the framework refused a schema. */
typedef enum PX_FM_CLOSED_ENUM PxFmSchemaError {
  PxFmSchemaErrorNone,
  PxFmSchemaErrorDuplicateType,
  PxFmSchemaErrorDuplicateProperty,
  PxFmSchemaErrorEmptyTypeChoices,
  PxFmSchemaErrorUndefinedReferences,
  PxFmSchemaErrorPattern, /* a pattern the platform's regular expressions do not take */
  PxFmSchemaErrorOther,   /* any other failure of the framework's */
} PxFmSchemaError;

typedef struct PxFmModel PxFmModel;     /* a model of the framework, held for C */
typedef struct PxFmSchema PxFmSchema;   /* the framework's schema, held for C */
typedef struct PxFmSession PxFmSession; /* a session of the framework, held for C */
typedef struct PxFmStream PxFmStream;   /* a response stream and the task that reads it */

/* Receives a snapshot's text (length bytes at text; text may be NULL when length is 0), always valid
 * UTF-8 (a Swift String's). The text is valid only during the call: copy it. Must not throw or
 * unwind. */
typedef void (*PxFmTextSink)(void* context, const uint8_t* text, size_t length);

/* Serves the main dispatch queue, and with it the main actor, for the rest of the process, as a
 * Swift program with an async entry point does: a framework may do its own work there. Called on
 * the main thread, which it takes over (dispatch_main()); never returns. */
void px_fm_serve_main_queue(void) PX_FM_NORETURN;

/* Reads the default model's availability once. */
PxFmAvailability px_fm_availability(void);

/* The model's context size, unchanged (0 or less while the framework does not know it); read
 * only when it is available. */
int64_t px_fm_context_size(const PxFmModel* model);

/* The framework's model for a use case and guardrail level. Never NULL. */
PxFmModel* px_fm_model_create(PxFmUseCase useCase, PxFmGuardrails guardrails);

/* Ends the caller's hold on a model. */
void px_fm_model_release(PxFmModel* model);

/* A new session on the model with no tools: with no history (historyCount 0), one with the given
 * instructions (also when empty); else one that starts from the transcript of the instructions
 * followed by the history's entries, in order. Everything is copied during the call. Never NULL. */
PxFmSession* px_fm_session_create(const PxFmModel* model, const uint8_t* instructions, size_t length,
                                  const PxFmEntry* history, size_t historyCount);

/* The framework's token counts on the model, each waited for on the calling thread: of a prompt's
 * text, of instructions, of a schema, and of transcript entries. The figure goes to *count, a model
 * error to *failure. */
PxFmCountOutcome px_fm_count_prompt(const PxFmModel* model, const uint8_t* text, size_t length, int64_t* count,
                                    PxFmFailure* failure);
PxFmCountOutcome px_fm_count_instructions(const PxFmModel* model, const uint8_t* text, size_t length,
                                          int64_t* count, PxFmFailure* failure);
PxFmCountOutcome px_fm_count_schema(const PxFmModel* model, const PxFmSchema* schema, int64_t* count,
                                    PxFmFailure* failure);
PxFmCountOutcome px_fm_count_transcript(const PxFmModel* model, const PxFmEntry* entries, size_t entryCount,
                                        int64_t* count, PxFmFailure* failure);

/* Ends the caller's hold on a session. */
void px_fm_session_release(PxFmSession* session);

/* The framework's schema built from tree (the framework's dynamic schema, its references resolved
 * among the dependencies). NULL when the framework refuses it, with the reason in *error. */
PxFmSchema* px_fm_schema_create(const PxFmSchemaTree* tree, PxFmSchemaError* error);

/* Ends the caller's hold on a schema. */
void px_fm_schema_release(PxFmSchema* schema);

/* Starts a streamed response to the prompt with the options (NULL: all left to the framework):
 * text, or, with a schema (NULL for none), the JSON text of a value of it, the schema also in the
 * prompt. Starting never fails: failures come out of px_fm_stream_next(). Never NULL. */
PxFmStream* px_fm_stream_start(PxFmSession* session, const uint8_t* prompt, size_t length,
                               const PxFmOptions* options, const PxFmSchema* schema);

/* Waits on the calling thread for the stream's next element, one at a time and in order: a
 * snapshot's whole text so far (for a schema, the JSON text of the value so far) goes to
 * sink(context, ...) before this returns, and what it says the response has cost to *usage; a
 * model error goes to *failure. Not called again after the end or a failure. */
PxFmElement px_fm_stream_next(PxFmStream* stream, PxFmTextSink sink, void* context, PxFmUsage* usage,
                              PxFmFailure* failure);

/* Ends the stream and frees it. The task that reads it is then waiting for the next element to be
 * asked for, not inside the framework: it returns, and lets go of the framework's stream, which
 * is how the framework learns to stop generating. Waits on the calling thread until that task has
 * finished. */
void px_fm_stream_release(PxFmStream* stream);

#ifdef __cplusplus
}
#endif

#endif /* PENDRIX_INFER_FOUNDATION_MODELS_BRIDGE_H_ */
