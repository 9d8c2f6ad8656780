// The colours the page and its decoder share: the users' colours and the
// false colour of depth.

export const USER_COLOURS = [
  [255, 99, 71], [80, 200, 120], [79, 163, 255], [255, 205, 60],
  [200, 110, 255], [0, 210, 210], [255, 140, 200], [170, 200, 60],
];
export const userColour = (id) => USER_COLOURS[((Math.abs(Math.trunc(id)) || 1) - 1) % USER_COLOURS.length];

// Turbo, Google's rainbow for depth, as its published polynomial fit.
function turbo(x) {
  const r = 0.13572138 + x * (4.6153926 + x * (-42.66032258 + x * (132.13108234 + x * (-152.94239396 + x * 59.28637943))));
  const g = 0.09140261 + x * (2.19418839 + x * (4.84296658 + x * (-14.18503333 + x * (4.27729857 + x * 2.82956604))));
  const b = 0.1066733 + x * (12.64194608 + x * (-60.58204836 + x * (110.36276771 + x * (-89.90310912 + x * 27.34824973))));
  const c = (v) => Math.max(0, Math.min(255, Math.round(v * 255)));
  return [c(r), c(g), c(b)];
}
// near is warm, far is cold
export const depthColour = (z, [near, far]) => turbo(1 - Math.min(1, Math.max(0, (z - near) / (far - near))));
