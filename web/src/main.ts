import { mount } from "svelte";
import "./app.css";
import App from "./App.svelte";

const target = document.getElementById("app");
if (!target) throw new Error("Root element 'app' not found. Cannot mount application.");

export default mount(App, { target });
