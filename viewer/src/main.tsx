import "./fonts";
import "./index.css";
import { boot } from "./shell/boot";

boot();
