// Runs before the first paint: puts the dark class and the font choice on the
// root element so the page does not flash the wrong colours or fonts while the
// bundle loads. Must agree with the colour schemes in src/lib/themes.
(function () {
  try {
    var darkVariants = {
      "default": [1],
      "tokyo-night": [0, 1],
      "solarized": [1],
      "catppuccin": [1, 2, 3],
      "gruvbox": [1],
      "framer": [1],
      "rose-pine": [1],
      "nord": [0],
      "monokai": [0],
      "bubblegum": [1]
    };
    var root = document.documentElement;
    var dark = false;
    var decided = false;
    var stored = localStorage.getItem("quorlant-theme");
    if (stored !== null) {
      var pref = null;
      try { pref = JSON.parse(stored); } catch (e) { pref = null; }
      if (pref && typeof pref.themeId === "string" &&
          Object.prototype.hasOwnProperty.call(darkVariants, pref.themeId)) {
        var idx = typeof pref.variantIndex === "number" ? pref.variantIndex : 0;
        dark = darkVariants[pref.themeId].indexOf(idx) !== -1;
        decided = true;
      }
    }
    if (!decided) {
      var legacy = localStorage.getItem("theme");
      if (legacy === "dark") {
        dark = true;
      } else if (legacy !== "light") {
        dark = window.matchMedia("(prefers-color-scheme: dark)").matches;
      }
    }
    if (dark) root.classList.add("dark");
    // The font faces ship inside the bundle's stylesheet (no outside font
    // service), so choosing Atkinson only needs the two custom properties.
    var font = localStorage.getItem("quorlant-font");
    if (font === null || font === "atkinson") {
      root.style.setProperty("--font-sans", "\"Atkinson Hyperlegible Next\", sans-serif");
      root.style.setProperty("--font-mono", "\"Atkinson Hyperlegible Mono\", monospace");
    }
  } catch (e) {
    // Storage or media queries unavailable: the stylesheet's defaults apply.
  }
})();
