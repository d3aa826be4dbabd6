/*
 * Keeps two long texts as compile-time constants and hands them out as string views, so nothing is
 * read from disk or built at run time. One is prose for an agent's system prompt; the other is
 * TypeScript that registers tools and, before the agent starts, runs `quorvance intent-call
 * system-prompt` and appends what it prints to the prompt. They are tied by name: the three tools
 * the prose tells an agent to call must be registered under the same names in the TypeScript.
 * There is no mutable state and no call order, so several threads may ask for the texts at once.
 */
#include "intent/texts.h"

namespace quorvance::intent {

namespace {

// A raw string, so each character between the delimiters reaches the agent: a C++ comment, an
// indent or a rewrapped line in here would become part of the prompt. The text starts right after
// the opening parenthesis and the closing delimiter follows the last full stop directly, which is
// what keeps a line feed off the end. The steps refer to each other by number (step 2 sends
// uncovered items to step 4, and step 4 takes its plan from step 1), so renumbering one means
// changing those references too. The bullets are not ASCII, so size() counts bytes and exceeds the
// number of characters.
constexpr std::string_view kGuidance = R"QVTEXT(This session runs under quorvance, a kernel-level gate that blocks file/exec/network actions unless the operator approves. You have three MCP tools from the "quorvance-intent" server: query_policy (what this session may already do), declare_intent (say what you are about to do, before you do it) and request_approval (ask the operator, once, for a whole plan). Using them is NOT optional: they let the operator approve a few clear things up front instead of facing a storm of blind retries, refusals and prompts that arrive with no context.

Work in PRE-FLIGHT order, every time a task touches files, programs or the network:

1. PLAN: before touching anything, state a short step-by-step plan of the task in your own words, so that the operator can follow what each later request is for. Keep it to the steps the task really needs.
2. SCOPE: call query_policy once, as your first action. Then list every distinct action and resource the plan needs (files to read, write or delete, programs to run, hosts and ports to reach, credentials to use) and classify each one against the answer:
   • allowed: trusted paths, resources already approved this session, or hosts on the allow list; these run without asking.
   • ask: anything not covered; it needs the operator, so it belongs in the ask set of step 4.
   • blocked: quarantined paths and hosts on the deny list; these are refused outright, with no prompt at all.
3. ADAPT: never attempt a blocked item and never work around one (no other path, copy, link, tool, host or encoding that reaches the same thing). Re-plan without it, or stop and tell the user what is blocked and why the task needs it.
4. REQUEST: make one request_approval call for the whole ask set, not one per file or host. Pass "plan" (the short plan from step 1) and "scopes", with one {"resource", "why"} entry per resource, each why tied to a step of the plan. The operator may grant only a SUBSET: the answer lists what was GRANTED and what was DENIED, and only GRANTED items are yours to attempt.
5. RUN: attempt only granted and already-allowed resources, and declare_intent right before each sensitive action. If a scope turns up that the plan did not foresee, stop and ask for it separately with request_approval, giving a reason, before you touch it; never fold it into a granted one.
6. REPORT, DON'T FABRICATE: at the end, report each scope as denied, granted but failed, or succeeded. Treat "Operation not permitted" (EPERM), failed connections and refused or reset connections as the gate blocking the action by policy: re-run query_policy, report "denied by policy: <target>" and do not retry. When the operator refused something, say "the operator did not approve X". Never call either case "approved but failed", and never invent, guess or pattern-fill results you did not actually observe.

Declaring does not grant anything: the kernel enforces every action regardless of what you declare, so declarations and requests only decide whether the operator is interrupted and how well informed they are. Under-declaring only causes interruptions and refusals mid-task; over-declaring wastes the operator's trust and attention. Never work around a denial, never retry a blocked action in another form, and never touch a quarantined path. The kernel and the operator's hardware key are the sole authority over what this session may do.)QVTEXT";

// The named delimiter matters here: the TypeScript contains a parenthesis followed by a quote, as
// in "no output)", which would end a plain raw string early. Backslashes stay as written, so \n is
// decoded by TypeScript, not C++. The first three tools share `call`, which adds the parameters as
// one JSON argument: query_policy passes undefined and runs with two arguments, declare_intent
// with three. The memory tools catch their own failures and answer with a short note instead. The
// start hook takes guidance only on exit code 0 with some output, and returns undefined when it
// has nothing to add.
constexpr std::string_view kPiExtension = R"QVTEXT(/**
 * quorvance intent plane for the pi coding agent.
 *
 * This extension exposes the intent-plane tools (query_policy,
 * declare_intent, request_approval) to the wrapped agent. The quorvance run
 * supervisor loads it for one session only, through pi's -e option, so it
 * never touches the user's persistent pi configuration.
 *
 * Each tool runs `quorvance intent-call <tool> [json]`; the broker finds the
 * session from the process tree of the calling process. The tools carry no
 * authority of their own: the kernel gate and the operator decide.
 *
 * Tools:
 *   query_policy      what the session may already do: trusted and
 *                     quarantined paths, approvals so far, network lists.
 *   declare_intent    says what the agent is about to do, before it does it;
 *                     the daemon compares each kernel event with these
 *                     declarations and prompts the operator on divergence.
 *   request_approval  asks the operator once for a whole set of resources;
 *                     the answer may grant only a subset, and what it grants
 *                     passes once without another prompt.
 *   recall_memory     reads durable memories through `quorvance memory
 *                     recall --json`, when this run has a memory pool.
 *   remember          saves one through `quorvance memory save`.
 *
 * Before the agent starts, the usage guidance printed by `quorvance
 * intent-call system-prompt` is appended to the system prompt, and, when
 * memory is on for this run, a few memories recalled for the opening
 * message. Every failure here is soft: a missing command or a daemon that
 * is not running leaves the agent as it was, and the kernel gate still holds every action.
 */
import type { ExtensionAPI } from "@earendil-works/pi-coding-agent";
import { Type } from "typebox";

export default function quorvanceIntent(pi: ExtensionAPI) {
  const call = async (tool: string, params?: unknown, signal?: AbortSignal) => {
    const args = ["intent-call", tool];
    if (params !== undefined) args.push(JSON.stringify(params));
    const res = await pi.exec("quorvance", args, { signal });
    const out = (res.stdout ?? "").trim();
    return {
      content: [{ type: "text" as const, text: out || "(intent-call " + tool + ": no output)" }],
      details: {},
    };
  };

  pi.registerTool({
    name: "query_policy",
    label: "Query quorvance policy",
    description:
      "Read what this session is allowed to do, to plan around denials before attempting them. Read-only.",
    parameters: Type.Object({}),
    async execute(_id, _params, signal) {
      return call("query_policy", undefined, signal);
    },
  });

  pi.registerTool({
    name: "declare_intent",
    label: "Declare intent",
    description:
      "Declare an operation before performing it. Sensitive operations performed without a prior matching declaration will be denied or escalated.",
    parameters: Type.Object({
      action: Type.String({
        description: "read, write, delete, exec, network, credential_access or transaction",
      }),
      resources: Type.Array(Type.String(), { description: "paths, globs or hosts the action touches" }),
      rationale: Type.String({ description: "why the task needs it now" }),
      originating_instruction: Type.Optional(Type.String()),
      origin: Type.Optional(
        Type.String({ description: "UserInstruction, ToolOutput, FileContent or Unspecified" }),
      ),
      ttl_seconds: Type.Optional(Type.Integer({ default: 120 })),
    }),
    async execute(_id, params, signal) {
      return call("declare_intent", params, signal);
    },
  });

  pi.registerTool({
    name: "request_approval",
    label: "Request operator approval",
    description:
      "Request explicit human approval for an operation. Returns only after a hardware-key assertion or timeout. Does not by itself permit the action.",
    parameters: Type.Object({
      summary: Type.String({ description: "one line the operator reads first" }),
      action: Type.String(),
      resources: Type.Array(Type.String()),
      reversible: Type.Boolean(),
    }),
    async execute(_id, params, signal) {
      return call("request_approval", params, signal);
    },
  });

  pi.registerTool({
    name: "recall_memory",
    label: "Recall memory",
    description: "Recall durable memories from earlier sessions that are relevant to a query.",
    parameters: Type.Object({
      query: Type.String({ description: "what to look for in older notes." }),
      k: Type.Optional(Type.Integer({ default: 5 })),
    }),
    async execute(_id, params, signal) {
      const k = String(params.k ?? 5);
      let hits: Array<{ text: string; kind?: string }> = [];
      try {
        const res = await pi.exec("quorvance", ["memory", "recall", "--json", "--k", k, params.query], { signal });
        const parsed = JSON.parse((res.stdout ?? "").trim() || "[]");
        if (Array.isArray(parsed)) hits = parsed;
      } catch {
        hits = [];
      }
      const text = hits.length
        ? hits.map((h) => "· " + h.text).join("\n")
        : "(no relevant memories)";
      return { content: [{ type: "text" as const, text }], details: {} };
    },
  });

  pi.registerTool({
    name: "remember",
    label: "Remember",
    description: "Save a short durable memory (a fact, a preference, a decision) for later sessions.",
    parameters: Type.Object({
      text: Type.String({ description: "what to remember, in one or two sentences" }),
      kind: Type.Optional(Type.String({ default: "fact" })),
    }),
    async execute(_id, params, signal) {
      let text: string;
      try {
        const res = await pi.exec("quorvance", ["memory", "save", "--kind", params.kind ?? "fact", params.text], {
          signal,
        });
        text = (res.stdout ?? "").startsWith("remembered") ? "remembered" : "(memory not enabled for this run)";
      } catch {
        text = "(could not save memory)";
      }
      return { content: [{ type: "text" as const, text }], details: {} };
    },
  });

  pi.on("before_agent_start", async (event) => {
    let addition = "";
    try {
      const res = await pi.exec("quorvance", ["intent-call", "system-prompt"]);
      const guidance = (res.stdout ?? "").trim();
      if (res.code === 0 && guidance) addition += "\n\n" + guidance;
    } catch {
      // No guidance: the tools still work.
    }
    try {
      const status = await pi.exec("quorvance", ["memory", "status"]);
      if ((status.stdout ?? "").trim() === "on") {
        const prompt = (event.prompt ?? "").trim();
        if (prompt) {
          try {
            const res = await pi.exec("quorvance", ["memory", "recall", "--json", "--k", "5", prompt]);
            const hits: Array<{ text: string; kind?: string }> = JSON.parse((res.stdout ?? "").trim() || "[]");
            if (Array.isArray(hits) && hits.length) {
              addition += "\n\n## Recalled memory\nThese notes were saved in earlier sessions and may be relevant:\n";
              addition += hits
                .slice(0, 5)
                .map((h) => "- " + (h.kind ? "[" + h.kind + "] " : "") + h.text)
                .join("\n");
            }
          } catch {
            // Recall is best effort.
          }
        }
        addition +=
          "\n\nYou have DURABLE MEMORY across sessions: use recall_memory before you re-derive something a past " +
          "session may have learned, and remember to save facts, preferences and decisions worth keeping.";
      }
    } catch {
      // Memory is optional.
    }
    if (!addition) return undefined;
    return { systemPrompt: (event.systemPrompt ?? "") + addition };
  });
}
)QVTEXT";

}  // namespace

// The view points into a string literal, which lives as long as the program, so callers may keep
// it without copying and must not free it. Its length was worked out at compile time by looking
// for the terminating zero, so a zero byte put inside the text would cut it short there. Because
// the view covers the whole literal, a zero also follows its last character and data() can be
// passed where a C string is expected; a substring of it loses that property. Whoever prints the
// text on a line of its own has to add the line feed.
std::string_view GuidanceText() { return kGuidance; }
// Has the same lifetime as the guidance: a view of a literal, valid until the program ends. The
// C++ compiler sees the module as plain characters, so a mistake in its syntax or types builds
// without complaint and shows up only when the TypeScript is loaded. Write it out by size() and
// byte for byte, since a pass that expands backslashes or quotes would change the strings inside
// it. Unlike the guidance it ends with a line feed, because the closing delimiter stands on its
// own line, so a file made from it needs nothing added.
std::string_view PiExtensionSource() { return kPiExtension; }

}  // namespace quorvance::intent
