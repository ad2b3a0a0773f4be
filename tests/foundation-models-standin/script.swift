// How the stand-in framework is scripted by a test. STANDIN_FM_SCRIPT names a text file, one
// directive per line (a word, one blank, its argument); TEXT arguments take the escapes \n \t \r
// \0 \\ and \xHH (one byte):
//
//   availability available | deviceNotEligible | appleIntelligenceNotEnabled | modelNotReady
//                | newerReason                   (a reason the bridge does not know)
//   contextSize N           what contextSize reads (0 without this line); 0 and negative figures
//                           too, as a framework still starting up gives
//   record PATH             append what reached the framework to PATH, a line per call (or the
//                           lines below), "WAY POINT: main thread" (or "another thread") for the
//                           thread that ran work sent through the main actor or the main queue, and
//                           "release" once the stream is released
//   tokenCount KIND N       what a token count of KIND answers: prompt, instructions, schema,
//                           transcript or tools. Without it a count answers a figure made from what
//                           it was given, so that a test can tell what was counted: for a prompt or
//                           instructions the UTF-8 bytes of the text plus 1, for a schema the bytes
//                           of its canonical text, for transcript entries 4 plus the UTF-8 bytes of
//                           the entry's text segments for each entry, summed, for tools 0
//   countFail KIND CASE     a token count of KIND throws, CASE as for fail. For the same KIND a
//                           later tokenCount or countFail line wins
//   overflow SIZE TOKENS    the contextSize and tokenCount that a contextSizeExceeded carries, in a
//                           stream or a count (0 0 without this line)
//   usage INPUT OUTPUT      the usage each element after this line carries: input.totalTokenCount
//                           INPUT, output.totalTokenCount OUTPUT, cachedTokenCount and
//                           reasoningTokenCount 0, totalTokenCount the sum; before any such line,
//                           all 0
//   snapshot TEXT           the stream's next element
//   echo                    an element holding the prompt
//   grow BYTES COUNT TEXT   COUNT elements, prefixes of TEXT repeated to BYTES, growing evenly
//                           (cut on UTF-8 boundaries, as pendrix-infer-scripted's grow step)
//   waitFor PATH            the stream waits until PATH exists
//   schemaError CASE        GenerationSchema(root:dependencies:) throws that SchemaError case
//                           (duplicateType, duplicateProperty, emptyTypeChoices,
//                           undefinedReferences, or newerCase, one the bridge does not know),
//                           whatever the schema; without it the stand-in refuses what the
//                           framework does (below)
//   patternProbe TEXT       each pattern guide also shows whether its Regex, as the bridge gave it,
//                           matches the whole of TEXT: pattern(Q,probe(Q)=true|false); one line
//                           per probe, in order
//   fail CASE               the stream fails: a LanguageModelError case (contextSizeExceeded,
//                           rateLimited, guardrailViolation, refusal, unsupportedCapability,
//                           unsupportedTranscriptContent, unsupportedGenerationGuide,
//                           unsupportedLanguageOrLocale, timeout, newerCase), generationError
//                           (the older SDK's type) or otherError
//   through WAY POINT       the stand-in's own work at POINT passes through WAY first, as a
//                           framework's may: mainActor, mainQueue (the main dispatch queue) or
//                           ownThread (a thread of the stand-in's own). Where POINT is synchronous
//                           it puts work there and blocks until that has run (Task { @MainActor },
//                           DispatchQueue.main.async); where it is asynchronous it awaits a hop
//                           there (MainActor.run, a continuation resumed from the queue or thread).
//                           POINT is availability or contextSize (reading them), model (making
//                           a SystemLanguageModel(useCase:guardrails:)), schema (making a
//                           GenerationSchema), session (making one), start (streamResponse),
//                           element (before each element is given), failure (before a fail step
//                           throws), end (before the stream ends), release (once the stream and
//                           its iterator are both gone) or count (before a token count answers;
//                           asynchronous). One WAY per POINT; a later line for the same POINT wins.
//
// The stream ends after the last element unless a fail comes first. A stream shaped by a schema
// plays the same steps: each element's text is the jsonString of its GeneratedContent. A script
// that cannot be read is a broken test: the stand-in says so on standard error and exits with
// status 70, which no real outcome of pendrix-infer uses.
//
// GenerationSchema(root:dependencies:) refuses what the framework does, unless schemaError says
// otherwise. Checking the root and then each dependency, depth first: the name of an object or a
// choice met twice (also where one schema is used twice) is duplicateType; a property name twice in
// one object is duplicateProperty; a choice of nothing is emptyTypeChoices. Then a reference to a
// name that is neither the root's nor a dependency's is undefinedReferences.
//
// The record. A session is "session tools=N instructions=TEXT" (or instructions=absent); one made
// from a transcript is "session tools=N transcript=K" followed by K lines, one per entry in order:
//
//   entry instructions TEXT | entry prompt TEXT | entry response TEXT
//   entry toolCalls | entry toolOutput | entry newerCase    (kinds shown without their text)
//
// where TEXT is the entry's text segments joined with nothing between. A session of a model made
// by SystemLanguageModel(useCase:guardrails:) says so after "session ": "session model=U/G tools=N
// ...", U and G the names of its use case and guardrails (general/default,
// contentTagging/permissiveContentTransformations); one of SystemLanguageModel.default says
// nothing. A token count is one line, "tokenCount [model=U/G ]DETAIL -> N", or "-> fail CASE" where
// it throws, and DETAIL is, by what was counted,
//
//   prompt TEXT | instructions TEXT | schema SCHEMA | tools N | transcript K
//
// with the transcript's K entry lines, as for a session, after the count's own line. A response
// is one line,
//
//   respond prompt=TEXT samplingMode=MODE temperature=T maximumResponseTokens=N
//
// and one shaped by a schema the same line continued by " schema=SCHEMA includeSchemaInPrompt=B"
// (true or false). TEXT is escaped as escaped() says. MODE is greedy, topK(K), topK(K,seed=S),
// topP(P) or topP(P,seed=S). T, P and every other floating-point figure are Swift's own shortest
// form of the Double ("0.5", "1.0", "1e-05"). A value not given is "absent".
//
// SCHEMA is the canonical text of the GenerationSchema, with no blank outside its quoted texts:
//
//   {root:NODE,dependencies:[NODE,NODE,...]}      the dependencies in the order given
//
// where NODE is one of
//
//   object(NAME){PROPERTY,PROPERTY,...}           the properties in the order given; with a
//                                                 description object(NAME,description=Q){...}
//   array[NODE]                                   with bounds array(minimumElements=N)[NODE],
//                                                 array(maximumElements=N)[NODE] or both, in that
//                                                 order, comma between
//   anyOf(NAME)[NODE|NODE|...]                    with a description anyOf(NAME,description=Q)[...]
//   stringChoice(NAME)[Q|Q|...]                   the same
//   TYPE  or  TYPE(GUIDE,GUIDE,...)               String, Int, Double, Bool, or [TYPE] for an array
//                                                 type; the guides in the order given
//   ref(NAME)
//
// PROPERTY is NAME:NODE, NAME?:NODE when optional, NAME(description=Q):NODE or
// NAME?(description=Q):NODE. GUIDE is, for String, constant(Q), anyOf(Q|Q|...) or pattern(Q) (the
// expression as Swift's Regex writes it back, which may differ from its source: \- for -, and its
// options as (?X: ...) around it; each patternProbe follows as ,probe(Q)=true|false); for Int
// and Double minimum(X), maximum(X) or range(X...X); for arrays minimumCount(N), maximumCount(N),
// count(N), count(N...N) or element(GUIDE). NAME and Q are texts in double quotes, escaped as
// escaped() says, with a double quote as \". For example:
//
//   {root:object("Person"){"name":String,"age"?:Int(minimum(0))},dependencies:[]}
internal import Dispatch
import Glibc

// A struct rather than an enum with payloads: Swift keeps an enum's case in spare bits of the
// payload's pointers, which LeakSanitizer then cannot follow, and it would report the texts as leaks.
struct Step: Sendable {
  enum Kind: Sendable { case snapshot, echo, grow, waitFor, fail, usage }
  var kind: Kind
  var text: [UInt8] = []  // the snapshot, the grown seed, the path or the failure's name
  var bytes = 0
  var count = 0
  var input = 0  // usage
  var output = 0  // usage
}

/// Where a framework's own work may happen on its way to the caller.
enum Point: String, Sendable {
  case availability, contextSize, schema, session, start, element, failure, end, release, count, model
}

/// What a token count counts.
enum CountKind: String, Sendable {
  case prompt, instructions, schema, transcript, tools
}

/// What the script says a count of one kind answers: a figure, or a failure by name.
struct CountAnswer: Sendable {
  var figure = 0
  var failure: String?
}

/// What that work passes through.
enum Way: String, Sendable {
  case mainActor, mainQueue, ownThread
}

/// The stand-in's thread of its own.
private let ownQueue = DispatchQueue(label: "foundation-models-standin")

final class Script: Sendable {
  let availability: SystemLanguageModel.Availability
  let contextSize: Int
  let recordPath: String?
  let steps: [Step]
  let ways: [Point: Way]
  let schemaError: String?
  let countAnswers: [CountKind: CountAnswer]
  /// What a contextSizeExceeded carries: its contextSize and tokenCount.
  let overflow: (contextSize: Int, tokenCount: Int)
  /// Texts each pattern guide is matched against, for the record.
  let patternProbes: [String]

  private init(availability: SystemLanguageModel.Availability, contextSize: Int, recordPath: String?, steps: [Step],
               ways: [Point: Way], schemaError: String?, countAnswers: [CountKind: CountAnswer],
               overflow: (contextSize: Int, tokenCount: Int), patternProbes: [String]) {
    self.availability = availability
    self.contextSize = contextSize
    self.recordPath = recordPath
    self.steps = steps
    self.ways = ways
    self.schemaError = schemaError
    self.countAnswers = countAnswers
    self.overflow = overflow
    self.patternProbes = patternProbes
  }

  /// At a synchronous point: puts work where the script says and blocks until it has run.
  func block(at point: Point) {
    guard let way = ways[point] else { return }
    let ran = DispatchSemaphore(value: 0)
    switch way {
    case .mainActor: Task { @MainActor in self.recordThread(way, point); ran.signal() }
    case .mainQueue: DispatchQueue.main.async { self.recordThread(way, point); ran.signal() }
    case .ownThread: ownQueue.async { ran.signal() }
    }
    ran.wait()
  }

  /// At an asynchronous point: goes where the script says and comes back.
  func hop(at point: Point) async {
    guard let way = ways[point] else { return }
    switch way {
    case .mainActor: await MainActor.run { recordThread(way, point) }
    case .mainQueue:
      await withCheckedContinuation { done in DispatchQueue.main.async { self.recordThread(way, point); done.resume() } }
    case .ownThread: await withCheckedContinuation { done in ownQueue.async { done.resume() } }
    }
  }

  /// Records which thread ran the main actor's or the main queue's work: the process's main thread
  /// itself (as a Swift program's run loop on macOS does it) or another one.
  private func recordThread(_ way: Way, _ point: Point) {
    record("\(way.rawValue) \(point.rawValue): \(onMainThread() ? "main thread" : "another thread")")
  }

  static func load() -> Script {
    guard let path = getenv("STANDIN_FM_SCRIPT") else { broken("STANDIN_FM_SCRIPT is not set") }
    let text = readFile(String(cString: path))
    var availability = SystemLanguageModel.Availability.available
    var contextSize = 0
    var recordPath: String?
    var steps: [Step] = []
    var ways: [Point: Way] = [:]
    var schemaError: String?
    var countAnswers: [CountKind: CountAnswer] = [:]
    var overflow = (contextSize: 0, tokenCount: 0)
    var patternProbes: [String] = []
    // The two fields of a directive's argument.
    func pair(_ text: String, _ wanted: String) -> (String, String) {
      let fields = text.split(separator: " ", omittingEmptySubsequences: false)
      guard fields.count == 2 else { broken(wanted) }
      return (String(fields[0]), String(fields[1]))
    }
    func countKind(_ name: String) -> CountKind {
      guard let kind = CountKind(rawValue: name) else { broken("unknown count \(name)") }
      return kind
    }
    for line in text.split(separator: UInt8(ascii: "\n"), omittingEmptySubsequences: true) {
      let parts = line.split(separator: UInt8(ascii: " "), maxSplits: 1, omittingEmptySubsequences: false)
      let word = String(decoding: parts[0], as: UTF8.self)
      let argument = parts.count > 1 ? Array(parts[1]) : []
      let argumentText = String(decoding: argument, as: UTF8.self)
      switch word {
      case "availability": availability = parseAvailability(argumentText)
      case "contextSize": contextSize = integer(argumentText)
      case "record": recordPath = argumentText
      case "snapshot": steps.append(Step(kind: .snapshot, text: unescaped(argument)))
      case "echo": steps.append(Step(kind: .echo))
      case "patternProbe": patternProbes.append(String(decoding: unescaped(argument), as: UTF8.self))
      case "waitFor": steps.append(Step(kind: .waitFor, text: argument))
      case "fail": steps.append(Step(kind: .fail, text: argument))
      case "schemaError":
        _ = GenerationSchema.schemaError(argumentText)  // an unknown case is a broken script at once
        schemaError = argumentText
      case "through":
        let fields = argumentText.split(separator: " ", omittingEmptySubsequences: false)
        guard fields.count == 2, let way = Way(rawValue: String(fields[0])),
              let point = Point(rawValue: String(fields[1])) else { broken("through wants WAY POINT") }
        ways[point] = way
      case "tokenCount":
        let (kind, figure) = pair(argumentText, "tokenCount wants KIND N")
        countAnswers[countKind(kind)] = CountAnswer(figure: integer(figure))
      case "countFail":
        let (kind, name) = pair(argumentText, "countFail wants KIND CASE")
        _ = scriptedFailure(name, overflow: (0, 0))  // an unknown case is a broken script at once
        countAnswers[countKind(kind)] = CountAnswer(failure: name)
      case "overflow":
        let (size, count) = pair(argumentText, "overflow wants SIZE TOKENS")
        overflow = (integer(size), integer(count))
      case "usage":
        let (input, output) = pair(argumentText, "usage wants INPUT OUTPUT")
        steps.append(Step(kind: .usage, input: integer(input), output: integer(output)))
      case "grow":
        let fields = argument.split(separator: UInt8(ascii: " "), maxSplits: 2, omittingEmptySubsequences: false)
        guard fields.count == 3 else { broken("grow wants BYTES COUNT TEXT") }
        let bytes = integer(String(decoding: fields[0], as: UTF8.self))
        let count = integer(String(decoding: fields[1], as: UTF8.self))
        let seed = unescaped(Array(fields[2]))
        guard bytes >= 0, count >= 1, !seed.isEmpty else { broken("bad grow step") }
        steps.append(Step(kind: .grow, text: seed, bytes: bytes, count: count))
      default: broken("unknown directive \(word)")
      }
    }
    return Script(availability: availability, contextSize: contextSize, recordPath: recordPath, steps: steps,
                  ways: ways, schemaError: schemaError, countAnswers: countAnswers, overflow: overflow,
                  patternProbes: patternProbes)
  }

  /// A token count of `kind`: passes through the count's WAY, records "tokenCount DETAIL -> ANSWER"
  /// followed by `then` (lines, each after a newline), and answers the script's figure for the
  /// kind, else `figure`, or throws the script's failure for it.
  nonisolated(nonsending) func count(_ kind: CountKind, _ detail: String, then lines: String = "", figure: Int)
    async throws -> Int {
    await hop(at: .count)
    let answer = countAnswers[kind]
    if let name = answer?.failure {
      record("tokenCount \(detail) -> fail \(name)\(lines)")
      throw failure(name)
    }
    let given = answer?.figure ?? figure
    record("tokenCount \(detail) -> \(given)\(lines)")
    return given
  }

  /// The scripted failure of that name, a contextSizeExceeded carrying the script's overflow.
  func failure(_ name: String) -> any Error {
    scriptedFailure(name, overflow: overflow)
  }

  /// Appends one line to the record file, when the script names one.
  func record(_ line: String) {
    guard let recordPath else { return }
    let fd = open(recordPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0o644)
    guard fd >= 0 else { broken("cannot open \(recordPath)") }
    defer { close(fd) }
    var bytes = Array((line + "\n").utf8)
    var done = 0
    while done < bytes.count {
      let n = bytes.withUnsafeMutableBytes { write(fd, $0.baseAddress! + done, $0.count - done) }
      guard n > 0 else { broken("cannot write \(recordPath)") }
      done += n
    }
    bytes.removeAll()
  }
}

/// Plays the script's steps as the elements of one response stream.
struct Player {
  let script: Script
  let echo: String
  var step = 0
  var grown = 0
  var grownText = ""  // the whole text of the grow step under way
  /// What the element just given carries.
  var usage = LanguageModelSession.Usage(input: 0, output: 0)

  mutating func next() async throws -> String? {
    while step < script.steps.count {
      let current = script.steps[step]
      switch current.kind {
      case .snapshot:
        step += 1
        await script.hop(at: .element)
        return String(decoding: current.text, as: UTF8.self)
      case .echo:
        step += 1
        await script.hop(at: .element)
        return echo
      case .grow:
        if grown < current.count {
          if grown == 0 { grownText.reserveCapacity(current.bytes) }
          grown += 1
          await script.hop(at: .element)
          // The text grows in place: the previous snapshot, which shares it, is gone by now.
          let total = boundary(current.bytes, in: current.text)
          grow(&grownText, seed: current.text, to: total * grown / current.count)
          return grownText
        }
        grown = 0
        grownText = ""
        step += 1
      case .waitFor:
        step += 1
        let path = String(decoding: current.text, as: UTF8.self)
        while access(path, F_OK) != 0 { try await Task.sleep(nanoseconds: 2_000_000) }
      case .fail:
        step += 1
        await script.hop(at: .failure)
        throw script.failure(String(decoding: current.text, as: UTF8.self))
      case .usage:
        step += 1
        usage = LanguageModelSession.Usage(input: current.input, output: current.output)
      }
    }
    await script.hop(at: .end)
    return nil
  }
}

private struct OtherError: Error {}

private func scriptedFailure(_ name: String, overflow: (contextSize: Int, tokenCount: Int)) -> any Error {
  let said = "scripted"
  switch name {
  case "contextSizeExceeded":
    return LanguageModelError.contextSizeExceeded(.init(contextSize: overflow.contextSize,
                                                        tokenCount: overflow.tokenCount, debugDescription: said))
  case "rateLimited": return LanguageModelError.rateLimited(.init(debugDescription: said))
  case "guardrailViolation": return LanguageModelError.guardrailViolation(.init(debugDescription: said))
  case "refusal": return LanguageModelError.refusal(.init(debugDescription: said))
  case "unsupportedCapability": return LanguageModelError.unsupportedCapability(.init(debugDescription: said))
  case "unsupportedTranscriptContent":
    return LanguageModelError.unsupportedTranscriptContent(.init(debugDescription: said))
  case "unsupportedGenerationGuide":
    return LanguageModelError.unsupportedGenerationGuide(.init(debugDescription: said))
  case "unsupportedLanguageOrLocale":
    return LanguageModelError.unsupportedLanguageOrLocale(.init(debugDescription: said))
  case "timeout": return LanguageModelError.timeout(.init(debugDescription: said))
  case "generationError": return LanguageModelSession.GenerationError.exceededContextWindowSize(said)
  case "otherError": return OtherError()
  #if STANDIN_FM_NEWER
  case "newerCase": return LanguageModelError.newerCase(.init(debugDescription: said))
  #endif
  default: broken("unknown failure \(name)")
  }
}

/// The text of an entry as the record shows it and the default count counts it: its text segments
/// joined; nothing for a kind without segments.
func entryText(_ entry: Transcript.Entry) -> String {
  func joined(_ segments: [Transcript.Segment]) -> String {
    var text = ""
    for case .text(let segment) in segments { text += segment.content }
    return text
  }
  switch entry {
  case .instructions(let instructions): return joined(instructions.segments)
  case .prompt(let prompt): return joined(prompt.segments)
  case .response(let response): return joined(response.segments)
  case .toolOutput(let output): return joined(output.segments)
  case .toolCalls: return ""
  #if STANDIN_FM_NEWER
  case .newerCase: return ""
  #endif
  }
}

/// The record's lines for entries, each after a newline: "entry KIND TEXT" for instructions, a
/// prompt or a response, "entry KIND" for another kind.
func entryLines(_ entries: [Transcript.Entry]) -> String {
  var lines = ""
  for entry in entries {
    switch entry {
    case .instructions: lines += "\nentry instructions " + escaped(entryText(entry))
    case .prompt: lines += "\nentry prompt " + escaped(entryText(entry))
    case .response: lines += "\nentry response " + escaped(entryText(entry))
    case .toolCalls: lines += "\nentry toolCalls"
    case .toolOutput: lines += "\nentry toolOutput"
    #if STANDIN_FM_NEWER
    case .newerCase: lines += "\nentry newerCase"
    #endif
    }
  }
  return lines
}

extension GenerationSchema {
  /// The scripted SchemaError case.
  static func schemaError(_ name: String) -> SchemaError {
    let context = SchemaError.Context(debugDescription: "scripted")
    switch name {
    case "duplicateType": return .duplicateType(schema: nil, type: "Scripted", context: context)
    case "duplicateProperty": return .duplicateProperty(schema: "Scripted", property: "scripted", context: context)
    case "emptyTypeChoices": return .emptyTypeChoices(schema: "Scripted", context: context)
    case "undefinedReferences": return .undefinedReferences(schema: nil, references: ["Scripted"], context: context)
    #if STANDIN_FM_NEWER
    case "newerCase": return .newerCase(context)
    #endif
    default: broken("unknown schema error \(name)")
    }
  }
}

/// Refuses what the framework refuses (see the top of this file).
func validate(root: DynamicGenerationSchema, dependencies: [DynamicGenerationSchema]) throws {
  var names = Set<String>()
  var references: [String] = []
  func walk(_ schema: DynamicGenerationSchema, in parent: String?) throws {
    let context = GenerationSchema.SchemaError.Context(debugDescription: "stand-in")
    switch schema.kind {
    case .object, .anyOf, .stringChoice:
      guard names.insert(schema.name).inserted else {
        throw GenerationSchema.SchemaError.duplicateType(schema: parent, type: schema.name, context: context)
      }
    case .array, .value: break
    case .reference: references.append(schema.name)
    }
    switch schema.kind {
    case .object:
      var propertyNames = Set<String>()
      for property in schema.properties {
        guard propertyNames.insert(property.name).inserted else {
          throw GenerationSchema.SchemaError.duplicateProperty(schema: schema.name, property: property.name,
                                                               context: context)
        }
        try walk(property.schema, in: schema.name)
      }
    case .anyOf, .stringChoice:
      guard !schema.children.isEmpty || !schema.strings.isEmpty else {
        throw GenerationSchema.SchemaError.emptyTypeChoices(schema: schema.name, context: context)
      }
      for choice in schema.children { try walk(choice, in: schema.name) }
    case .array:
      for element in schema.children { try walk(element, in: parent) }
    case .value, .reference: break
    }
  }
  for schema in [root] + dependencies { try walk(schema, in: nil) }
  var defined = Set<String>()
  for schema in [root] + dependencies where [.object, .anyOf, .stringChoice].contains(schema.kind) {
    defined.insert(schema.name)
  }
  var undefined: [String] = []
  for name in references where !defined.contains(name) && !undefined.contains(name) { undefined.append(name) }
  guard undefined.isEmpty else {
    throw GenerationSchema.SchemaError.undefinedReferences(
      schema: root.kind == .reference ? nil : root.name, references: undefined,
      context: GenerationSchema.SchemaError.Context(debugDescription: "stand-in"))
  }
}

/// The canonical text of one node of a schema (see the top of this file).
func canonicalText(_ schema: DynamicGenerationSchema) -> String {
  func named(_ schema: DynamicGenerationSchema) -> String {
    quoted(schema.name) + (schema.typeDescription.map { ",description=" + quoted($0) } ?? "")
  }
  switch schema.kind {
  case .object:
    let properties = schema.properties.map { property in
      quoted(property.name) + (property.isOptional ? "?" : "") +
        (property.description.map { "(description=" + quoted($0) + ")" } ?? "") + ":" + canonicalText(property.schema)
    }
    return "object(\(named(schema))){\(properties.joined(separator: ","))}"
  case .array:
    let bounds = [schema.minimumElements.map { "minimumElements=\($0)" },
                  schema.maximumElements.map { "maximumElements=\($0)" }].compactMap { $0 }
    return "array" + (bounds.isEmpty ? "" : "(\(bounds.joined(separator: ",")))") +
      "[\(schema.children.map(canonicalText).joined(separator: "|"))]"
  case .anyOf:
    return "anyOf(\(named(schema)))[\(schema.children.map(canonicalText).joined(separator: "|"))]"
  case .stringChoice:
    return "stringChoice(\(named(schema)))[\(schema.strings.map(quoted).joined(separator: "|"))]"
  case .value:
    return schema.typeName + (schema.guides.isEmpty ? "" : "(\(schema.guides.joined(separator: ",")))")
  case .reference:
    return "ref(\(quoted(schema.name)))"
  }
}

/// The options of a response as the record shows them (see the top of this file).
func recorded(_ options: GenerationOptions) -> String {
  func seeded(_ seed: UInt64?) -> String { seed.map { ",seed=\($0)" } ?? "" }
  var mode = "absent"
  if let sampling = options.samplingMode {
    switch sampling.kind {
    case .greedy: mode = "greedy"
    case .randomTopK(let k, let seed): mode = "topK(\(k)\(seeded(seed)))"
    case .randomProbabilityThreshold(let p, let seed): mode = "topP(\(p)\(seeded(seed)))"
    #if STANDIN_FM_NEWER
    case .newerKind: mode = "newerKind"
    #endif
    }
  }
  return "samplingMode=\(mode) temperature=\(options.temperature.map { "\($0)" } ?? "absent") " +
    "maximumResponseTokens=\(options.maximumResponseTokens.map { "\($0)" } ?? "absent")"
}

/// A text of the canonical schema text: in double quotes, escaped, a double quote as \".
func quoted(_ text: String) -> String {
  "\"" + escaped(text).replacing("\"", with: "\\\"") + "\""
}

private func parseAvailability(_ name: String) -> SystemLanguageModel.Availability {
  switch name {
  case "available": return .available
  case "deviceNotEligible": return .unavailable(.deviceNotEligible)
  case "appleIntelligenceNotEnabled": return .unavailable(.appleIntelligenceNotEnabled)
  case "modelNotReady": return .unavailable(.modelNotReady)
  #if STANDIN_FM_NEWER
  case "newerReason": return .unavailable(.newerReason)
  #endif
  default: broken("unknown availability \(name)")
  }
}

/// The largest UTF-8 boundary at or below `bytes` in seed repeated.
private func boundary(_ bytes: Int, in seed: [UInt8]) -> Int {
  var end = bytes
  while end > 0, seed[end % seed.count] & 0xC0 == 0x80 { end -= 1 }
  return end
}

/// Extends text, the seed repeated, to `bytes` bytes cut back to a UTF-8 boundary.
private func grow(_ text: inout String, seed: [UInt8], to bytes: Int) {
  let end = boundary(bytes, in: seed)
  let start = text.utf8.count
  guard end > start else { return }
  var piece: [UInt8] = []
  piece.reserveCapacity(end - start)
  for i in start..<end { piece.append(seed[i % seed.count]) }
  text.append(String(decoding: piece, as: UTF8.self))
}

private func integer(_ text: String) -> Int {
  guard let n = Int(text) else { broken("not an integer: \(text)") }
  return n
}

/// The escapes of script arguments: \n \t \r \0 \\ and \xHH.
private func unescaped(_ text: [UInt8]) -> [UInt8] {
  var out: [UInt8] = []
  var i = 0
  while i < text.count {
    let c = text[i]
    i += 1
    guard c == UInt8(ascii: "\\"), i < text.count else {
      out.append(c)
      continue
    }
    let e = text[i]
    i += 1
    switch e {
    case UInt8(ascii: "n"): out.append(0x0A)
    case UInt8(ascii: "t"): out.append(0x09)
    case UInt8(ascii: "r"): out.append(0x0D)
    case UInt8(ascii: "0"): out.append(0)
    case UInt8(ascii: "x"):
      guard i + 2 <= text.count, let b = UInt8(String(decoding: text[i..<i + 2], as: UTF8.self), radix: 16) else {
        broken("bad \\x escape")
      }
      out.append(b)
      i += 2
    default: out.append(e)
    }
  }
  return out
}

/// A text as the record shows it: the same escapes, for every byte below 0x20, 0x7F and the
/// backslash; other bytes as they are.
func escaped(_ text: String) -> String {
  var out: [UInt8] = []
  for b in text.utf8 {
    switch b {
    case 0x0A: out += Array("\\n".utf8)
    case 0x09: out += Array("\\t".utf8)
    case 0x0D: out += Array("\\r".utf8)
    case 0x00: out += Array("\\0".utf8)
    case UInt8(ascii: "\\"): out += Array("\\\\".utf8)
    case 0..<0x20, 0x7F:
      let hex = Array("0123456789abcdef".utf8)
      out += [UInt8(ascii: "\\"), UInt8(ascii: "x"), hex[Int(b >> 4)], hex[Int(b & 15)]]
    default: out.append(b)
    }
  }
  return String(decoding: out, as: UTF8.self)
}

private func readFile(_ path: String) -> [UInt8] {
  let fd = open(path, O_RDONLY | O_CLOEXEC)
  guard fd >= 0 else { broken("cannot open \(path)") }
  defer { close(fd) }
  var out: [UInt8] = []
  var buffer = [UInt8](repeating: 0, count: 65536)
  while true {
    let n = buffer.withUnsafeMutableBytes { read(fd, $0.baseAddress, $0.count) }
    if n < 0 && errno == EINTR { continue }
    guard n >= 0 else { broken("cannot read \(path)") }
    if n == 0 { return out }
    out += buffer[0..<n]
  }
}

func broken(_ why: String) -> Never {
  let message = Array("foundation-models stand-in: \(why)\n".utf8)
  _ = message.withUnsafeBytes { write(2, $0.baseAddress, $0.count) }
  exit(70)
}

/// True on the process's main thread, the one whose thread ID is the process ID
/// (/proc/thread-self reads "PID/task/TID").
private func onMainThread() -> Bool {
  var link = [CChar](repeating: 0, count: 64)
  let n = readlink("/proc/thread-self", &link, link.count - 1)
  guard n > 0 else { return false }
  let parts = String(decoding: link[0..<n].map { UInt8(bitPattern: $0) }, as: UTF8.self).split(separator: "/")
  return parts.count == 3 && parts[0] == parts[2]
}
