// ELK, the graph layout library, run in a web worker so that laying out a
// large diagram never holds up the page. The worker script is ELK's own,
// loaded lazily on the first diagram; where no worker can be made (tests,
// a policy that forbids it) the same library runs in-thread instead.
import type { ElkNode } from "elkjs/lib/elk-api";
import type { GraphLayout } from "./layout";

interface Elk {
  layout(graph: ElkNode): Promise<ElkNode>;
}

let elk: Promise<Elk> | null = null;

async function workerElk(): Promise<Elk> {
  const [{ default: ELK }, { default: workerUrl }] = await Promise.all([
    import("elkjs/lib/elk-api.js"),
    import("elkjs/lib/elk-worker.min.js?url"),
  ]);
  return new ELK({ workerFactory: () => new Worker(workerUrl) }) as unknown as Elk;
}

async function inThreadElk(): Promise<Elk> {
  const { default: ELK } = await import("elkjs/lib/elk.bundled.js");
  return new ELK() as unknown as Elk;
}

function getElk(): Promise<Elk> {
  if (!elk) {
    elk = (typeof Worker !== "undefined" ? workerElk().catch(() => inThreadElk()) : inThreadElk()).catch((e) => {
      elk = null; // a failed load may succeed later (a flaky connection)
      throw e;
    });
  }
  return elk;
}

/** The layout every diagram of the page uses. */
export const elkLayout: GraphLayout = async (graph) => (await getElk()).layout(graph);
