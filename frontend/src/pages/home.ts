// Home: today's figures, the last dictations, active notices and background jobs.

import { commands, type KorvidTodayStats } from "../bindings";
import { button, clear, h } from "../dom";
import { fmt, t } from "../i18n";
import { historyList, jobText } from "../history_list";
import { jobList, onJobs } from "../jobs";
import { activeNotices, onNotices, renderNoticeList } from "../notices";

function statsView(stats: KorvidTodayStats): HTMLElement {
    const texts = t();
    const figure = (label: string, value: string, key: string): HTMLElement =>
        h("div", { class: "stat", "data-stat": key }, h("span", { class: "stat-value" }, value), h("span", { class: "stat-label" }, label));
    const chart = h("div", { class: "chart", role: "img", "aria-label": `${texts.statRecent}: ${stats.recent_words.join(", ")}` });
    const peak = Math.max(1, ...stats.recent_words);
    for (const words of stats.recent_words) chart.appendChild(h("span", { class: "chart-bar", title: String(words) })).style.height = `${Math.max(4, (words / peak) * 100)}%`;
    return h("div", { class: "stats" },
        figure(texts.statDictations, String(stats.dictations), "dictations"),
        figure(texts.statWords, String(stats.words), "words"),
        figure(texts.statAvg, stats.avg_total_ms === null ? "—" : fmt(texts.statAvgValue, { ms: stats.avg_total_ms }), "avg"),
        stats.recent_words.length > 0 ? h("div", { class: "stat wide" }, chart, h("span", { class: "stat-label" }, texts.statRecent)) : null,
    );
}

export function renderHome(main: HTMLElement, open: (page: string) => void): () => void {
    const texts = t();
    const stats = h("div");
    const notices = h("div", { class: "notice-list" });
    const jobs = h("ul", { class: "jobs" });
    const refreshStats = async (): Promise<void> => {
        const s = await commands.korvidTodayStats();
        clear(stats);
        stats.appendChild(statsView(s));
    };
    const drawNotices = (): void => renderNoticeList(notices, activeNotices());
    const drawJobs = (): void => {
        clear(jobs);
        const list = jobList();
        if (list.length === 0) jobs.appendChild(h("li", { class: "muted" }, texts.homeNoJobs));
        for (const [id] of list) jobs.appendChild(h("li", { "data-job": id }, fmt(texts.jobEntry, { id }), " — ", jobText(id) ?? ""));
    };
    const history = historyList({ full: false, onUpdate: () => void refreshStats() });
    main.append(
        h("section", { class: "card", "aria-labelledby": "home-today" }, h("h2", { id: "home-today" }, texts.homeToday), stats),
        h("section", { class: "card", "aria-labelledby": "home-notices" }, h("h2", { id: "home-notices" }, texts.notices), notices),
        h("section", { class: "card", "aria-labelledby": "home-jobs" }, h("h2", { id: "home-jobs" }, texts.homeJobs), jobs),
        h("section", { class: "card", "aria-labelledby": "home-last" },
            h("div", { class: "section-head" }, h("h2", { id: "home-last" }, texts.homeLast), button(texts.navHistory, () => open("history"), "small")),
            history.element),
    );
    const stops = [onNotices(drawNotices), onJobs(drawJobs), history.stop];
    drawNotices();
    drawJobs();
    void refreshStats();
    return () => stops.forEach((s) => s());
}
