#' Plot a matrix-normal fit
#'
#' Draws, with base graphics, the log-likelihood trace of a fit from
#' [mpem_fit()], heat maps of its row and column correlation matrices, and
#' the imputations of one observation.
#'
#' The heat maps show each correlation matrix as printed, row 1 at the top,
#' with a colour key from -1 to 1 beside them; the values are written in
#' the cells when the cells are large enough to hold them. The names of the
#' rows and columns are shrunk to fit large matrices.
#'
#' Rows or columns whose names are all numbers in increasing order (days,
#' depths, years, as [as_observations()] names a numeric column) stand at
#' their values, on an axis labelled with them: the cells of a map are as
#' wide as the gaps between their neighbours, and the entries of the
#' imputations as far apart as their values. Other rows and columns are
#' evenly spaced in their order.
#'
#' The imputations (`which = 4`) show one observation in one panel per row
#' of its matrix: its entries along the columns, observed entries in black
#' and missing entries at their conditional means in red, with 95% intervals
#' of the conditional distribution (the conditional mean plus or minus 1.96
#' conditional standard deviations). A narrow interval is an entry that
#' the observed ones pin down.
#'
#' @param x A fit from [mpem_fit()].
#' @param which The panels to draw, any of 1, the log-likelihood trace; 2,
#'   the row correlations; 3, the column correlations; 4, the imputations of
#'   one observation. By default 1 to 3, without the correlations of a side
#'   of one row or column.
#' @param layout `TRUE` to lay the panels out side by side in one figure,
#'   the rows of the imputations stacked in one column (the graphical
#'   parameters are restored afterwards); `FALSE` to draw each panel into the
#'   next frame of the current layout, the imputations taking one frame per
#'   row of the observation.
#' @param observation The observation whose imputations `which = 4` draws:
#'   its position, or its name (the third dimname of an array `x`, the row
#'   name of a matrix `x`). `NULL` for the first observation with missing
#'   entries.
#' @param ... Unused.
#'
#' @return `NULL`, invisibly.
#' @seealso [mpem_fit-methods] for printing and summaries.
#' @export
#' @examples
#' aq <- as.matrix(datasets::airquality[1:147, c("Ozone", "Solar.R", "Wind", "Temp")])
#' x <- array(t(aq), c(4, 7, 21),
#'            dimnames = list(colnames(aq), paste("day", 1:7), NULL))
#' fit <- mpem_fit(x)
#' plot(fit)
#' # the imputed ozone and solar radiation of the second week
#' plot(fit, which = 4, observation = 2)
plot.mpem_fit <- function(x, which = 1:3, layout = TRUE, observation = NULL,
                          ...) {
  call <- sys.call()
  which <- if (missing(which)) default_panels(x) else
    check_panels(which, x, call)
  layout <- check_flag(layout, "layout", call)
  if (4 %in% which) observation <- check_observation(observation, x, call)
  if (layout) {
    old <- graphics::par(c("mfrow", "mai", "cex"))
    on.exit(graphics::par(old))
    panel_layout(which, x)
  }
  if (1 %in% which) loglik_trace(x$loglik)
  if (2 %in% which) {
    # a fit that is not separable keeps the covariance of the whole
    # observation as its row covariance
    correlation_map(stats::cov2cor(x$row_cov), if (isFALSE(x$separable)) {
      "Correlations of the entries"
    } else "Row correlations")
  }
  if (3 %in% which) {
    correlation_map(stats::cov2cor(x$col_cov), "Column correlations")
  }
  if (4 %in% which) imputation_strips(x, observation)
  invisible(NULL)
}

# The trace and the correlation maps that say something: a 1 x 1
# correlation matrix is always 1.
default_panels <- function(fit) {
  c(1, if (nrow(fit$row_cov) > 1) 2, if (nrow(fit$col_cov) > 1) 3)
}

check_panels <- function(which, fit, call) {
  if (!is.numeric(which) || length(which) == 0 || anyNA(which) ||
      !all(which %in% 1:4)) {
    abort_argument("which", "panel numbers among 1, 2, 3 and 4",
                   describe(which), call)
  }
  which <- sort(unique(as.integer(which)))
  for (panel in intersect(which, 2:3)) {
    side <- c("row", "column")[panel - 1]
    if (!(panel %in% default_panels(fit))) {
      abort_argument("which", sprintf(
        "panels the fit has: with one %s covariance of order 1 it has no %s correlations to draw",
        side, side), describe(panel), call)
    }
  }
  which
}

# The observed-data log-likelihood after each iteration, at whole
# iterations.
loglik_trace <- function(loglik) {
  iterations <- seq_along(loglik)
  graphics::plot(iterations, loglik, type = "b", pch = 20, xaxt = "n",
                 xlab = "iteration", ylab = "observed-data log-likelihood",
                 main = "Log-likelihood")
  graphics::axis(1, at = iteration_ticks(length(loglik)))
}

iteration_ticks <- function(iterations) {
  ticks <- unique(pmax(1, round(pretty(c(1, iterations)))))
  ticks[ticks <= iterations]
}

# The position of the observation to draw.
check_observation <- function(observation, fit, call) {
  completed <- fit$completed
  three_dimensional <- length(dim(completed)) == 3
  n <- if (three_dimensional) dim(completed)[3] else nrow(completed)
  if (is.null(observation)) {
    missing <- fit$missing
    with_gaps <- if (three_dimensional) apply(missing, 3, any) else
      rowSums(missing) > 0
    return(if (any(with_gaps)) unname(which(with_gaps)[1]) else 1L)
  }
  names <- observation_names(completed)
  if (is.character(observation) && length(observation) == 1 &&
      observation %in% names) {
    return(match(observation, names))
  }
  if (!is_whole_number(observation, 1) || observation > n) {
    abort_argument("observation", sprintf(
      "NULL, a whole number from 1 to %d or the name of an observation", n),
      describe(observation), call)
  }
  as.integer(observation)
}

# One column per panel; the imputations' column stacks one frame per row of
# the observation, the first and last taller by the title and the axis, and
# the other panels span the whole height.
panel_layout <- function(which, fit) {
  rows <- if (4 %in% which) nrow(fit$mean) else 1
  frames <- lapply(seq_along(which), function(position) {
    if (which[position] == 4) position - 1 + seq_len(rows) else
      rep(position, rows)
  })
  edges <- strip_edges(fit)
  strip <- max(0.1, (graphics::par("din")[2] - sum(edges)) / rows)
  heights <- rep(strip, rows)
  heights[1] <- heights[1] + edges[["top"]]
  heights[rows] <- heights[rows] + edges[["bottom"]]
  # a trace needs less width than a square map
  widths <- ifelse(which == 1, 0.7, 1)
  graphics::layout(do.call(cbind, frames), widths = widths, heights = heights)
}

# The margins (inches) above the first row of the imputations, for the
# title, and below the last, for the names of the columns and their label.
strip_edges <- function(fit) {
  col_names <- colnames(fit$mean) %||% as.character(seq_len(ncol(fit$mean)))
  c(top = 0.4,
    bottom = max(graphics::strwidth(col_names, "inches")) + 0.5)
}

# The next frame, opened without margins, since its size, which the margins
# depend on, is known only once it is open; the caller then sets them.
new_frame <- function() {
  graphics::par(mai = c(0, 0, 0, 0))
  graphics::plot.new()
}

# Margins (inches) shrunk so that they leave at least a fifth of the figure
# to the plot, which a small device or a large matrix could otherwise take.
fitted_margins <- function(mai) {
  figure <- graphics::par("fin")
  limit <- 0.8 * figure
  horizontal <- min(1, limit[1] / (mai[2] + mai[4]))
  vertical <- min(1, limit[2] / (mai[1] + mai[3]))
  mai * c(vertical, horizontal, vertical, horizontal)
}

# Margins widened on the longer side so that the plot region is square and
# the names stay next to the map.
square_plot <- function(mai) {
  plot <- graphics::par("fin") - c(mai[2] + mai[4], mai[1] + mai[3])
  extra <- (plot - min(plot)) / 2
  mai + c(extra[2], extra[1], extra[2], extra[1])
}

# A heat map of a correlation matrix read as printed: row 1 at the top, the
# values in the cells when they fit, and a colour key on the right.
correlation_map <- function(cor, main) {
  k <- nrow(cor)
  names <- rownames(cor) %||% as.character(seq_len(k))
  side <- side_positions(rownames(cor), k)
  old <- graphics::par("mai")
  on.exit(graphics::par(mai = old))
  new_frame()
  figure <- graphics::par("fin")
  key_labels <- c("-1", "-0.5", "0", "0.5", "1")
  key_width <- 0.35 + max(graphics::strwidth(key_labels, "inches", cex = 0.8))
  top <- old[3]
  # Names as large as one per cell allows, and no wider than a third of the
  # figure; the cell size depends on the margins the names take, so settle
  # it in two rounds.
  name_width <- max(graphics::strwidth(names, "inches"))
  line_height <- graphics::strheight("Mg", "inches") * 1.3
  cex <- 1
  for (pass in 1:2) {
    margin <- cex * name_width + 0.15
    cell <- min(figure[1] - margin - key_width, figure[2] - margin - top) / k
    cex <- min(1, cell / line_height, figure / 3 / name_width)
  }
  margin <- cex * name_width + 0.15
  graphics::par(mai = square_plot(fitted_margins(
    c(margin, margin, top, key_width))))
  span <- range(side$edges)
  # row 1 at the top: rows stand at minus their positions
  graphics::plot.window(span, -rev(span), xaxs = "i", yaxs = "i")
  colours <- grDevices::hcl.colors(101, "Blue-Red 3")
  graphics::image(side$edges, -rev(side$edges), t(cor[k:1, , drop = FALSE]),
                  zlim = c(-1, 1), col = colours, add = TRUE)
  graphics::title(main = main)
  graphics::axis(1, at = side$at, labels = names, las = 2, tick = FALSE,
                 mgp = c(3, 0.3, 0), cex.axis = cex)
  graphics::axis(2, at = -side$at, labels = names, las = 1, tick = FALSE,
                 mgp = c(3, 0.3, 0), cex.axis = cex)
  graphics::rect(span[1], -span[2], span[2], -span[1])
  cell_values(cor, side)
  colour_key(colours, span, key_labels)
}

# Where the k rows or columns of a side stand on their axis (`at`) and the
# edges of their cells, halfway to their neighbours: at the numbers their
# names stand for, or at 1 to k.
side_positions <- function(labels, k) {
  at <- label_values(labels) %||% seq_len(k)
  # the outer cells reach as far past the ends as the cells next to them
  half <- if (k > 1) diff(at) / 2 else 0.5
  list(at = at,
       edges = c(at[1] - half[1], at[-k] + half, at[k] + half[length(half)]))
}

# The correlations written in the cells, at the size that fits "-0.00" into
# the smallest cell, when that size is still legible.
cell_values <- function(cor, side) {
  k <- nrow(cor)
  per_unit <- graphics::par("pin") / diff(graphics::par("usr"))[c(1, 3)]
  cell <- min(diff(side$edges)) * min(abs(per_unit))
  cex <- min(0.9, 0.8 * cell / graphics::strwidth("-0.00", "inches"),
             0.6 * cell / graphics::strheight("0", "inches"))
  if (cex < 0.5) return()
  graphics::text(rep(side$at, each = k), rep(-side$at, k),
                 formatC(cor, format = "f", digits = 2),
                 col = ifelse(abs(cor) > 0.6, "white", "black"), cex = cex)
}

# A vertical bar from -1 (bottom) to 1 (top) right of a square map whose
# sides span `span`.
colour_key <- function(colours, span, labels) {
  per_inch <- diff(graphics::par("usr")[1:2]) / graphics::par("pin")[1]
  left <- span[2] + 0.12 * per_inch
  right <- left + 0.15 * per_inch
  bottom <- -span[2]
  top <- -span[1]
  edges <- seq(bottom, top, length.out = length(colours) + 1)
  graphics::rect(left, utils::head(edges, -1), right, edges[-1],
                 col = colours, border = NA, xpd = NA)
  graphics::rect(left, bottom, right, top, xpd = NA)
  graphics::text(right + 0.05 * per_inch,
                 seq(bottom, top, length.out = length(labels)), labels,
                 adj = c(0, 0.5), cex = 0.8, xpd = NA)
}

# One panel per row of an observation: observed entries in black, imputed
# ones in red with their 95% intervals.
imputation_strips <- function(fit, observation) {
  a <- nrow(fit$mean)
  b <- ncol(fit$mean)
  row_names <- rownames(fit$mean) %||% paste("row", seq_len(a))
  col_names <- colnames(fit$mean) %||% as.character(seq_len(b))
  columns <- side_positions(colnames(fit$mean), b)
  completed <- observation_matrix(fit$completed, observation, a, b)
  sd <- observation_matrix(fit$conditional_sd, observation, a, b)
  missing <- observation_matrix(fit$missing, observation, a, b)
  low <- completed - 1.96 * sd
  high <- completed + 1.96 * sd
  names <- observation_names(fit$completed)
  # an array's dimensions may say what an observation ("week") and a column
  # ("day") are
  kinds <- names(dimnames(fit$completed))
  kind <- if (length(dim(fit$completed)) == 3 && !is.null(kinds)) kinds[3]
  label <- names[observation] %||% as.character(observation)
  if (is.null(kind) || is.na(kind) || kind == "") kind <- "Observation"
  title <- sprintf("%s: imputed (red), 95%% intervals",
                   if (startsWith(label, kind)) label else
                     paste(kind, label))
  column_kind <- if (length(dim(fit$completed)) == 3 && !is.null(kinds) &&
                     !is.na(kinds[2]) && kinds[2] != "") kinds[2] else "column"
  old <- graphics::par("mai")
  on.exit(graphics::par(mai = old))
  name_width <- max(graphics::strwidth(row_names, "inches"))
  name_height <- graphics::strheight("Mg", "inches")
  edges <- strip_edges(fit)
  for (r in seq_len(a)) {
    new_frame()
    figure <- graphics::par("fin")
    # relative to the frame's cex, which mtext() does not apply
    name_scale <- min(1, 0.3 * figure[1] / name_width,
                      figure[2] / name_height)
    graphics::par(mai = fitted_margins(c(
      if (r == a) edges[["bottom"]] else 0.05, name_scale * name_width + 0.15,
      if (r == 1) edges[["top"]] else 0.05, 0.6)))
    span <- range(low[r, ], high[r, ], finite = TRUE)
    graphics::plot.window(range(columns$edges),
                          span + c(-0.12, 0.12) * diff(span))
    graphics::abline(v = columns$at, col = "grey90")
    graphics::box()
    graphics::axis(4, las = 1, cex.axis = 0.8)
    graphics::mtext(row_names[r], side = 2, line = 0.5, las = 1, adj = 1,
                    cex = name_scale * graphics::par("cex"))
    if (r == 1) {
      width <- graphics::strwidth(title, "inches", font = 2)
      graphics::title(main = title, cex.main = min(
        1.2, 0.95 * graphics::par("fin")[1] / width))
    }
    if (r == a) {
      graphics::axis(1, at = columns$at, labels = col_names, las = 2)
      # below the longest name, in lines of the margin
      graphics::mtext(column_kind, side = 1, line = 1.3 + max(
        graphics::strwidth(col_names, "inches")) / graphics::par("csi"),
        cex = graphics::par("cex"))
    }
    observed <- !missing[r, ]
    graphics::points(columns$at[observed], completed[r, observed], pch = 19,
                     col = "grey20")
    imputed <- which(!observed)
    graphics::arrows(columns$at[imputed], low[r, imputed], columns$at[imputed],
                     high[r, imputed], angle = 90, code = 3, length = 0.03,
                     col = "firebrick")
    graphics::points(columns$at[imputed], completed[r, imputed], pch = 19,
                     col = "firebrick")
  }
}

observation_names <- function(values) {
  if (length(dim(values)) == 3) dimnames(values)[[3]] else rownames(values)
}

# Observation i of a result in the shape of x, as an a x b matrix.
observation_matrix <- function(values, i, a, b) {
  if (length(dim(values)) == 3) return(matrix(values[, , i], a, b))
  matrix(values[i, ], a, b)
}
