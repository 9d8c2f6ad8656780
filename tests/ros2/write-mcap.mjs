// Writes a ROS 2 depth camera's MCAP file with a writer that shares nothing
// with the tool's own (@mcap/core's McapWriter, @foxglove/rosmsg2-serialization),
// for the test that it converts and plays.
//
//   node write-mcap.mjs OUT.mcap
//
// Five 16UC1 frames of 8 x 6 pixels (frame f, pixel p holds 500 + 10 f + p
// millimetres) on /camera/depth/image_raw, 30 frames a second, with their
// CameraInfo (fx 6, fy 6.5) on /camera/depth/camera_info.
import { McapWriter } from "@mcap/core";
import { parse } from "@foxglove/rosmsg";
import { MessageWriter } from "@foxglove/rosmsg2-serialization";
import { open } from "node:fs/promises";

const header = `
================================================================================
MSG: std_msgs/Header
builtin_interfaces/Time stamp
string frame_id
================================================================================
MSG: builtin_interfaces/Time
int32 sec
uint32 nanosec
`;
const image = `std_msgs/Header header
uint32 height
uint32 width
string encoding
uint8 is_bigendian
uint32 step
uint8[] data
${header}`;
const info = `std_msgs/Header header
uint32 height
uint32 width
string distortion_model
float64[] d
float64[9] k
float64[9] r
float64[12] p
uint32 binning_x
uint32 binning_y
RegionOfInterest roi
${header}
================================================================================
MSG: sensor_msgs/RegionOfInterest
uint32 x_offset
uint32 y_offset
uint32 height
uint32 width
bool do_rectify
`;

const handle = await open(process.argv[2], "w");
let position = 0n;
const writable = {
  position: () => position,
  write: async (buffer) => {
    await handle.write(buffer);
    position += BigInt(buffer.byteLength);
  },
};
const writer = new McapWriter({ writable, chunkSize: 1024 });
await writer.start({ profile: "ros2", library: "npm @mcap/core" });
const schemas = {};
for (const [name, text] of [["sensor_msgs/msg/Image", image], ["sensor_msgs/msg/CameraInfo", info]]) {
  schemas[name] = {
    id: await writer.registerSchema({ name, encoding: "ros2msg", data: new TextEncoder().encode(text) }),
    writer: new MessageWriter(parse(text, { ros2: true })),
  };
}
const depth = await writer.registerChannel({ topic: "/camera/depth/image_raw", schemaId: schemas["sensor_msgs/msg/Image"].id, messageEncoding: "cdr", metadata: new Map() });
const camera = await writer.registerChannel({ topic: "/camera/depth/camera_info", schemaId: schemas["sensor_msgs/msg/CameraInfo"].id, messageEncoding: "cdr", metadata: new Map() });
const [width, height] = [8, 6];
for (let frame = 1; frame <= 5; frame++) {
  const time = 1700000000000000000n + BigInt(frame) * 33333333n;
  const stamp = { sec: Number(time / 1000000000n), nanosec: Number(time % 1000000000n) };
  const data = new Uint8Array(width * height * 2);
  const view = new DataView(data.buffer);
  for (let p = 0; p < width * height; p++) view.setUint16(2 * p, 500 + 10 * frame + p, true);
  const h = { stamp, frame_id: "camera_depth_optical_frame" };
  await writer.addMessage({ channelId: depth, sequence: frame, logTime: time, publishTime: time,
    data: schemas["sensor_msgs/msg/Image"].writer.writeMessage({ header: h, height, width, encoding: "16UC1", is_bigendian: 0, step: width * 2, data }) });
  await writer.addMessage({ channelId: camera, sequence: frame, logTime: time, publishTime: time,
    data: schemas["sensor_msgs/msg/CameraInfo"].writer.writeMessage({ header: h, height, width, distortion_model: "plumb_bob",
      d: [0, 0, 0, 0, 0], k: [6, 0, 4, 0, 6.5, 3, 0, 0, 1], r: [1, 0, 0, 0, 1, 0, 0, 0, 1], p: [6, 0, 4, 0, 0, 6.5, 3, 0, 0, 0, 1, 0],
      binning_x: 0, binning_y: 0, roi: { x_offset: 0, y_offset: 0, height: 0, width: 0, do_rectify: false } }) });
}
await writer.end();
await handle.close();
