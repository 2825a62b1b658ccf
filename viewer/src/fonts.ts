// The two typefaces, bundled into the one stylesheet: every unicode-range subset of each
// weight as woff2 with a woff fallback, all with font-display swap, so text shows at once in
// the system face and switches when a subset arrives; a script neither face covers keeps the
// system font of --font-ui and --font-mono.
import "@fontsource/inter/300.css";
import "@fontsource/inter/400.css";
import "@fontsource/inter/500.css";
import "@fontsource/inter/600.css";
import "@fontsource/jetbrains-mono/400.css";
import "@fontsource/jetbrains-mono/500.css";
