// Talks to `quorvance intent-mcp` through the MCP SDK's own stdio client, as
// an agent would, and prints one JSON line with what it saw.
//   node intent_mcp_client.mjs <quorvance binary> <broker URL> <approval JSON>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [bin, broker, approval] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: bin, args: ["intent-mcp", "--broker", broker] });
const client = new Client({ name: "qv-test", version: "1.0.0" });
await client.connect(transport);
const out = { server: client.getServerVersion(), tools: [] };
for (const t of (await client.listTools()).tools) {
  out.tools.push({ name: t.name, schemaBytes: JSON.stringify(t.inputSchema).length });
}
const text = (r) => ({ text: r.content.map((c) => c.text).join(""), isError: !!r.isError });
out.declare = text(
  await client.callTool({
    name: "declare_intent",
    arguments: { action: "write", resources: ["/tmp/a"], rationale: "test", ttl_seconds: 30 },
  }),
);
out.policy = text(await client.callTool({ name: "query_policy", arguments: {} }));
out.approval = text(
  await client.callTool({ name: "request_approval", arguments: JSON.parse(approval) }, undefined, { timeout: 600000 }),
);
out.unknown = text(await client.callTool({ name: "nope", arguments: {} }));
await client.close();
process.stdout.write(JSON.stringify(out) + "\n");
