// Reads an MCAP file with readers that share nothing with the tool's own:
// @mcap/core's indexed reader (footer, summary and its CRC, chunk indexes,
// chunk CRCs) and @foxglove/rosmsg2-serialization for the ROS 2 messages,
// parsed from the schemas the file carries.
//
//   node read-mcap.mjs FILE.mcap OUTDIR
//
// Writes OUTDIR/summary.json (the file's statistics, each topic's type and
// count, the first camera info of each camera, the transforms of each /tf
// message) and OUTDIR/depth-N.raw, the data of the N-th depth image, so that
// the test compares them with what the player gives. Exits 1 with the reason
// when the file does not read.
import { McapIndexedReader } from "@mcap/core";
import { parse } from "@foxglove/rosmsg";
import { MessageReader } from "@foxglove/rosmsg2-serialization";
import zstd from "@foxglove/wasm-zstd";
import lz4 from "@foxglove/wasm-lz4";
import { open, writeFile, mkdir } from "node:fs/promises";

const [file, out] = process.argv.slice(2);
await zstd.isLoaded;
await lz4.isLoaded;
const decompressHandlers = {
  zstd: (data, size) => zstd.decompress(data, Number(size)),
  lz4: (data, size) => lz4(data, Number(size)),
};
const handle = await open(file);
try {
  const readable = {
    size: async () => BigInt((await handle.stat()).size),
    read: async (offset, length) => {
      const bytes = new Uint8Array(Number(length));
      await handle.read(bytes, 0, Number(length), Number(offset));
      return bytes;
    },
  };
  const reader = await McapIndexedReader.Initialize({ readable, decompressHandlers });
  await mkdir(out, { recursive: true });
  const readers = new Map();
  const summary = {
    profile: reader.header.profile,
    messages: Number(reader.statistics?.messageCount ?? -1),
    chunks: reader.chunkIndexes.length,
    indexedChunks: reader.chunkIndexes.filter((c) => c.messageIndexOffsets.size > 0).length,
    topics: {},
    cameraInfo: {},
    tf: [],
    depthStamps: [],
    markers: [],
  };
  let depth = 0;
  for await (const message of reader.readMessages({ validateCrcs: true })) {
    const channel = reader.channelsById.get(message.channelId);
    const schema = reader.schemasById.get(channel.schemaId);
    if (!readers.has(schema.id)) {
      readers.set(schema.id, new MessageReader(parse(new TextDecoder().decode(schema.data), { ros2: true })));
    }
    const decoded = readers.get(schema.id).readMessage(message.data);
    const topic = (summary.topics[channel.topic] ??= { type: schema.name, count: 0, encoding: decoded.encoding ?? decoded.format });
    topic.count += 1;
    if (schema.name === "sensor_msgs/msg/CameraInfo" && !summary.cameraInfo[channel.topic]) {
      summary.cameraInfo[channel.topic] = { width: decoded.width, height: decoded.height, k: Array.from(decoded.k), frame: decoded.header.frame_id };
    }
    if (channel.topic === "/camera/depth/image_raw") {
      depth += 1;
      const stamp = BigInt(decoded.header.stamp.sec) * 1000000000n + BigInt(decoded.header.stamp.nanosec);
      if (stamp !== message.logTime || stamp !== message.publishTime) {
        throw new Error(`depth image ${depth}: stamp ${stamp} but log time ${message.logTime}`);
      }
      summary.depthStamps.push(Number(stamp / 1000n));
      await writeFile(`${out}/depth-${depth}.raw`, decoded.data);
    }
    if (channel.topic === "/tf") {
      summary.tf.push(decoded.transforms.map((t) => ({ parent: t.header.frame_id, child: t.child_frame_id, t: [t.transform.translation.x, t.transform.translation.y, t.transform.translation.z] })));
    }
    if (channel.topic === "/skeleton/markers") {
      summary.markers.push(decoded.markers.map((m) => ({ ns: m.ns, type: m.type, points: m.points.length })));
    }
  }
  await writeFile(`${out}/summary.json`, JSON.stringify(summary, null, 1));
} catch (error) {
  console.error(`${file}: ${error.message}`);
  process.exitCode = 1;
} finally {
  await handle.close();
}
