// Page tests of the window: its title bar, menus and readable colours, in headless Chromium against
// the built pages, with a recording bridge answering the commands from fixtures.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { baseSettings, openPages, pageSession, waitForCall } from "./harness.mjs";

const session = pageSession();

describe("window", () => {
    test("the title bar moves, minimises, maximises and closes the window through the shell", async () => {
        let maximized = false;
        const { page, calls, problems } = await openPages(session.browser, session.server, {
            answers: {
                windowControl: ({ action }) => {
                    if (action === "toggle_maximize") maximized = !maximized;
                    return maximized;
                },
            },
        });
        const bar = page.locator(".title-bar");
        await bar.waitFor();
        const actions = () => calls.filter((c) => c.command === "windowControl").map((c) => c.args.action);
        await page.mouse.move(200, 10);
        await page.mouse.down();
        await page.mouse.up();
        await waitForCall(calls, "windowControl", (c) => c.args.action === "drag");
        for (const [name, action] of [["Minimise", "minimize"], ["Maximise", "toggle_maximize"], ["Restore", "toggle_maximize"], ["Close", "close"]]) {
            const count = actions().filter((a) => a === action).length;
            await bar.getByRole("button", { name, exact: true }).click();
            await waitForCall(calls, "windowControl", () => actions().filter((a) => a === action).length > count);
        }
        assert.equal(actions().filter((a) => a === "drag").length, 1, "a press on a button starts no move");
        // The window's corner and edges resize it.
        await page.mouse.move(719, 643);
        await page.mouse.down();
        await page.mouse.up();
        assert.deepEqual((await waitForCall(calls, "windowControl", (c) => c.args.action === "resize")).args, { action: "resize", edge: "se" });
        assert.equal(actions().filter((a) => a === "drag").length, 1, "a press on an edge starts no move");
        // The bar stays above the page when it scrolls, and the header below it.
        await page.locator("nav.tabs").getByRole("button", { name: "Settings" }).click();
        await page.mouse.wheel(0, 2000);
        const [barBox, headerBox] = [await bar.boundingBox(), await page.locator(".app-header").boundingBox()];
        assert.equal(barBox.y, 0);
        assert.ok(headerBox.y >= barBox.height - 1, "the header sits below the title bar");
        assert.deepEqual(problems, []);
        await page.close();
    });

    test("every menu path the system's texts name exists, in both page languages", async () => {
        // The core's and the pages' own texts point the user to "Einstellungen → API" and the like.
        const sources = ["../../src/actions/paste.cpp", "../../frontend/src/i18n_de.ts", "../../frontend/src/i18n_en.ts"]
            .map((f) => readFileSync(new URL(f, import.meta.url), "utf8")).join("\n");
        const paths = [...sources.matchAll(/(Einstellungen|Settings) ?(?:→|>) ?([A-ZÄÖÜ][\wäöüÄÖÜß-]*)/g)].map((m) => [m[1], m[2]]);
        assert.ok(paths.length >= 4, `paths found: ${JSON.stringify(paths)}`);
        for (const [top, group] of [...new Set(paths.map((p) => p.join("|")))].map((p) => p.split("|"))) {
            const language = top === "Einstellungen" ? "de" : "en";
            const { page } = await openPages(session.browser, session.server, { settings: baseSettings({ app_language: language }) });
            await page.locator("nav.tabs").getByRole("button", { name: top, exact: true }).click();
            await page.locator(".subnav").getByRole("button", { name: group, exact: true }).click();
            await page.locator(".settings-body .card").first().waitFor();
            await page.close();
        }
    });

    test("primary buttons' text is readable on every accent in both themes", async () => {
        const luminance = (rgb) => {
            const [r, g, b] = rgb.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
            return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        const settings = baseSettings();
        const { page } = await openPages(session.browser, session.server, { settings });
        await page.locator("nav.tabs [aria-current=page]").waitFor();
        const low = [];
        for (const scheme of ["light", "dark"]) {
            for (const accent of ["klar", "nacht", "aurora", "ozean", "abendrot", "wald", "graphit"]) {
                const [fg, bg] = await page.evaluate(([s, a]) => {
                    document.documentElement.dataset.scheme = s;
                    document.documentElement.dataset.accent = a;
                    const b = document.createElement("button");
                    b.className = "primary";
                    document.body.appendChild(b);
                    const style = getComputedStyle(b);
                    const colours = [style.color, style.backgroundColor];
                    b.remove();
                    return colours;
                }, [scheme, accent]);
                const [l1, l2] = [luminance(fg), luminance(bg)].sort((x, y) => y - x);
                const ratio = (l1 + 0.05) / (l2 + 0.05);
                if (ratio < 4.5) low.push(`${scheme} ${accent}: ${ratio.toFixed(2)}`);
            }
        }
        assert.deepEqual(low, []);
        await page.close();
    });
});
