import { defineConfig } from "vite";

// The pages are served from the shell's own URI scheme, so every asset path is relative and
// nothing is fetched from elsewhere. No inline script or style is produced, which keeps the
// page's content security policy strict.
export default defineConfig({
    base: "./",
    build: {
        outDir: "dist",
        emptyOutDir: true,
        assetsInlineLimit: 0,
        modulePreload: { polyfill: false },
        target: "es2022",
        sourcemap: false,
        // The main window's pages and the recording overlay's page.
        rollupOptions: {
            input: {
                main: "index.html",
                overlay: "src/overlay/index.html",
            },
        },
    },
});
