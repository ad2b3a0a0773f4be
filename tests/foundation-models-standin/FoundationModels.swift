// A stand-in for the system's on-device model framework, for tests on Linux only: never installed,
// never in a shipped program. It declares what pendrix-infer's bridge uses, with the framework's
// kinds (final class, struct, enum), its Sendable conformances and their absence, and no public
// initialiser for the stream or its snapshots, and it is built with library evolution, so that the
// Linux compiler asks of the bridge what Apple's does (an `@unknown default` for each non-frozen
// enum, no sharing of the stream across tasks).
//
// What the model does comes from the script that STANDIN_FM_SCRIPT names (script.swift); what
// reached it is appended to the script's record file.
//
// Built twice: the module that the bridge compiles against declares exactly the cases the bridge
// knows, while the program links an object built with STANDIN_FM_NEWER, which adds one case to each
// non-frozen enum, as a newer framework would.

@available(macOS 26.0, *)
public protocol Tool: Sendable {
  var name: String { get }
}

@available(macOS 26.0, *)
public final class SystemLanguageModel: Sendable {
  @frozen
  public enum Availability: Equatable, Sendable {
    case available
    case unavailable(UnavailableReason)

    public enum UnavailableReason: Equatable, Sendable {
      case deviceNotEligible
      case appleIntelligenceNotEnabled
      case modelNotReady
      #if STANDIN_FM_NEWER
      case newerReason
      #endif
    }
  }

  let script: Script

  init(script: Script) { self.script = script }

  public static var `default`: SystemLanguageModel { theDefault }

  public var availability: Availability {
    script.block(at: .availability)
    return script.availability
  }

  public var contextSize: Int {
    script.block(at: .contextSize)
    return script.contextSize
  }
}

private let theDefault = SystemLanguageModel(script: Script.load())

@available(macOS 26.0, *)
public struct GenerationOptions: Sendable, Equatable {
  public struct SamplingMode: Sendable, Equatable {
    let name: String
    public static var greedy: SamplingMode { SamplingMode(name: "greedy") }
  }

  public var sampling: SamplingMode?
  public var temperature: Double?
  public var maximumResponseTokens: Int?

  public init(samplingMode: SamplingMode? = nil, temperature: Double? = nil, maximumResponseTokens: Int? = nil) {
    self.sampling = samplingMode
    self.temperature = temperature
    self.maximumResponseTokens = maximumResponseTokens
  }
}

@available(macOS 26.0, *)
public struct Instructions: Sendable {
  let text: String
  public init(_ text: String) { self.text = text }
}

@available(macOS 26.0, *)
public final class LanguageModelSession {
  let model: SystemLanguageModel

  public convenience init(model: SystemLanguageModel = .default, tools: [any Tool] = [], instructions: String? = nil) {
    self.init(model: model, tools: tools, instructionText: instructions)
  }

  public convenience init(model: SystemLanguageModel = .default, tools: [any Tool] = [],
                          instructions: Instructions? = nil) {
    self.init(model: model, tools: tools, instructionText: instructions?.text)
  }

  init(model: SystemLanguageModel, tools: [any Tool], instructionText: String?) {
    self.model = model
    model.script.block(at: .session)
    model.script.record("session tools=\(tools.count) instructions=" +
                        (instructionText.map(escaped) ?? "absent"))
  }

  public func streamResponse(to prompt: String, options: GenerationOptions = GenerationOptions())
    -> sending ResponseStream<String> {
    let script = model.script
    script.block(at: .start)
    script.record("respond prompt=\(escaped(prompt)) samplingMode=\(options.sampling?.name ?? "absent") " +
                  "temperature=\(options.temperature.map { "\($0)" } ?? "absent") " +
                  "maximumResponseTokens=\(options.maximumResponseTokens.map { "\($0)" } ?? "absent")")
    return ResponseStream(script: script, echo: prompt, lifetime: StreamLifetime(script: script))
  }

  public struct ResponseStream<Content>: AsyncSequence {
    public typealias Element = Snapshot

    public struct Snapshot {
      public let content: Content
    }

    let script: Script
    let echo: String
    let lifetime: StreamLifetime

    public struct AsyncIterator: AsyncIteratorProtocol {
      var player: Player
      let lifetime: StreamLifetime

      public mutating func next(isolation actor: isolated (any Actor)? = #isolation) async throws -> Snapshot? {
        guard let text = try await player.next() else { return nil }
        // Only ResponseStream<String> is ever made (streamResponse above).
        return Snapshot(content: text as! Content)
      }

      public mutating func next() async throws -> Snapshot? {
        try await next(isolation: nil)
      }
    }

    public func makeAsyncIterator() -> AsyncIterator {
      AsyncIterator(player: Player(script: script, echo: echo), lifetime: lifetime)
    }
  }

  /// The failure a binary built with the older SDK receives: not a LanguageModelError.
  public enum GenerationError: Error {
    case exceededContextWindowSize(String)
  }
}

extension LanguageModelSession: @unchecked Sendable {}

/// Shared by a stream and its iterator: gone once both are, which is when the stream is released.
final class StreamLifetime {
  let script: Script

  init(script: Script) { self.script = script }

  deinit {
    script.block(at: .release)
    script.record("release")
  }
}

@available(macOS 27.0, *)
public enum LanguageModelError: Error {
  public struct Context: Sendable {
    public let debugDescription: String
  }

  case contextSizeExceeded(Context)
  case rateLimited(Context)
  case guardrailViolation(Context)
  case refusal(Context)
  case unsupportedCapability(Context)
  case unsupportedTranscriptContent(Context)
  case unsupportedGenerationGuide(Context)
  case unsupportedLanguageOrLocale(Context)
  case timeout(Context)
  #if STANDIN_FM_NEWER
  case newerCase(Context)
  #endif
}
